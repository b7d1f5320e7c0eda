#include "nats/socket_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#ifdef VELLGARD_BENCH_HOOKS
#include "bench_timeline/request_timeline.hpp"
#endif

namespace vellgard {
namespace asio = boost::asio;

namespace {

// The driver whose handler runs on this thread, if any.
thread_local const NatsSocketDriver* current_driver = nullptr;

int bytes_readable(int fd) {
    int bytes = 0;
    if (::ioctl(fd, FIONREAD, &bytes) != 0) return 0;
    return bytes;
}

// End of stream or an error waiting to be noticed by a read.
bool hung_up_or_failed(int fd) {
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && entry.revents != 0;
}

bool has_room(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0 && (entry.revents & (POLLERR | POLLHUP)) == 0;
}

}  // namespace

std::shared_ptr<NatsSocketDriver> NatsSocketDriver::create(asio::io_context& io) {
    return std::shared_ptr<NatsSocketDriver>(new NatsSocketDriver(io));
}

NatsSocketDriver::NatsSocketDriver(asio::io_context& io) : strand_(asio::make_strand(io)) {}

natsStatus NatsSocketDriver::install(natsOptions* options) {
    return natsOptions_SetEventLoop(options, this, on_attach, on_read, on_write, on_detach);
}

void NatsSocketDriver::stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    if (current_driver == this) return;
    idle_.wait(lock, [this] { return running_ == 0; });
}

natsStatus NatsSocketDriver::on_attach(void** user_data, void* loop, natsConnection* nc, natsSock socket) {
    auto* self = static_cast<NatsSocketDriver*>(loop);
    *user_data = self;
    return self->attach(nc, socket);
}

natsStatus NatsSocketDriver::on_read(void* user_data, bool add) {
    auto* self = static_cast<NatsSocketDriver*>(user_data);
    std::lock_guard lock(self->mutex_);
    self->read_wanted_ = add;
    if (add) {
        self->arm_locked(Direction::Read);
        // Bytes that came while nobody waited bring no new edge.
        self->post_locked(Direction::Read);
    }
    return NATS_OK;
}

natsStatus NatsSocketDriver::on_write(void* user_data, bool add) {
    auto* self = static_cast<NatsSocketDriver*>(user_data);
    std::lock_guard lock(self->mutex_);
    self->write_wanted_ = add;
    if (add) {
        self->post_locked(Direction::Write);
    } else {
        self->write_spins_ = 0;
    }
    return NATS_OK;
}

natsStatus NatsSocketDriver::on_detach(void* user_data) {
    static_cast<NatsSocketDriver*>(user_data)->detach();
    return NATS_OK;
}

natsStatus NatsSocketDriver::attach(natsConnection* nc, natsSock socket) {
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return NATS_SYS_ERROR;
    std::lock_guard lock(mutex_);
    close_socket_locked();  // the one before a reconnect
    if (stopped_) {
        ::close(copy);
        return NATS_ILLEGAL_STATE;
    }
    boost::system::error_code ec;
    socket_.emplace(strand_);
    socket_->assign(copy, ec);
    if (ec) {
        socket_.reset();
        ::close(copy);
        return NATS_SYS_ERROR;
    }
    nc_ = nc;
    read_wanted_ = true;
    arm_locked(Direction::Read);
    post_locked(Direction::Read);
    if (write_wanted_) post_locked(Direction::Write);
    return NATS_OK;
}

void NatsSocketDriver::detach() {
    std::lock_guard lock(mutex_);
    close_socket_locked();
    nc_ = nullptr;
}

void NatsSocketDriver::close_socket_locked() {
    if (socket_) {
        boost::system::error_code ignored;
        socket_->close(ignored);
        socket_.reset();
    }
    // Waits and posts of the old socket find a new generation and do nothing.
    ++generation_;
    read_armed_ = read_posted_ = false;
    write_armed_ = write_posted_ = false;
    write_spins_ = 0;
}

void NatsSocketDriver::arm_locked(Direction direction) {
    bool& armed = direction == Direction::Read ? read_armed_ : write_armed_;
    if (armed || !socket_ || stopped_) return;
    armed = true;
    const auto wait = direction == Direction::Read ? asio::posix::descriptor_base::wait_read
                                                   : asio::posix::descriptor_base::wait_write;
    socket_->async_wait(wait, [self = shared_from_this(), generation = generation_,
                               direction](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        self->ready(direction, generation, true);
    });
}

void NatsSocketDriver::post_locked(Direction direction) {
    bool& posted = direction == Direction::Read ? read_posted_ : write_posted_;
    if (posted || !socket_ || stopped_) return;
    posted = true;
    asio::post(strand_, [self = shared_from_this(), generation = generation_, direction] {
        self->ready(direction, generation, false);
    });
}

void NatsSocketDriver::ready(Direction direction, std::uint64_t generation, bool from_wait) {
    if (direction == Direction::Read) {
        readable(generation, from_wait);
    } else {
        writable(generation, from_wait);
    }
}

bool NatsSocketDriver::call_ended_locked() {
    --running_;
    if (!stopped_) return true;
    idle_.notify_all();  // stop() may be waiting for this call
    return false;
}

void NatsSocketDriver::readable(std::uint64_t generation, bool from_wait) {
    natsConnection* nc = nullptr;
    int before = 0;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        (from_wait ? read_armed_ : read_posted_) = false;
        if (stopped_ || !socket_ || !read_wanted_) return;
        // Armed before reading: whatever arrives from now on wakes a handler again.
        arm_locked(Direction::Read);
        const int fd = socket_->native_handle();
        before = bytes_readable(fd);
        if (before == 0 && !hung_up_or_failed(fd)) return;  // an edge whose bytes were read already
        nc = nc_;
        ++running_;
    }
    current_driver = this;
#ifdef VELLGARD_BENCH_HOOKS
    timeline::nats_read_begins();
#endif
    natsConnection_ProcessReadEvent(nc);
    current_driver = nullptr;

    std::lock_guard lock(mutex_);
    if (!call_ended_locked() || generation != generation_ || !socket_) return;
    // nats.c reads one buffer per call; bytes left from before the wait was armed bring no new
    // edge, so go on while reading makes progress (a connection nats.c dropped makes none).
    const int left = bytes_readable(socket_->native_handle());
    if (left > 0 && left < before) post_locked(Direction::Read);
}

void NatsSocketDriver::writable(std::uint64_t generation, bool from_wait) {
    natsConnection* nc = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;
        if (from_wait) {
            write_armed_ = false;
            write_spins_ = 0;
        } else {
            write_posted_ = false;
        }
        if (stopped_ || !socket_ || !write_wanted_) return;
        nc = nc_;
        ++running_;
    }
    current_driver = this;
    natsConnection_ProcessWriteEvent(nc);
#ifdef VELLGARD_BENCH_HOOKS
    timeline::nats_written();
#endif
    current_driver = nullptr;

    std::lock_guard lock(mutex_);
    if (!call_ended_locked() || generation != generation_ || !socket_ || !write_wanted_) return;
    // Still wanted: the socket's buffer is full, or nats.c no longer writes to it (the connection
    // dropped). Wait for room; try again at once only a few times while there seems to be some.
    arm_locked(Direction::Write);
    if (has_room(socket_->native_handle()) && ++write_spins_ <= 3) post_locked(Direction::Write);
}

}  // namespace vellgard
