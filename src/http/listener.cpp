#include "http/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <exception>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/connection.hpp"
#include "http/listen_address.hpp"
#include "logger/logger.hpp"

namespace vellgard {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAcceptTarget = "http";

// Errors of accept() that concern only the connection being accepted.
bool is_connection_error(const boost::system::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused || ec == asio::error::operation_aborted ||
           ec == asio::error::timed_out || ec == asio::error::host_unreachable ||
           ec == asio::error::network_unreachable || ec == asio::error::network_down ||
           ec == asio::error::no_protocol_option ||
           ec == boost::system::error_code(EPROTO, boost::system::system_category()) ||
           ec == boost::system::error_code(EPERM, boost::system::system_category());
}

// The socket files that listeners made, in a table of fixed size that a signal handler can read:
// an entry is written in full before the count takes it in.
struct SocketFile {
    char path[sizeof(sockaddr_un{}.sun_path)];
    dev_t device;
    ino_t inode;
};
constexpr std::size_t kMaxSocketFiles = 64;
SocketFile socket_files[kMaxSocketFiles];
std::atomic<std::size_t> socket_file_count{0};
std::atomic<bool> socket_file_removed[kMaxSocketFiles];

// Only the file this process made: a later process may have put its own at the path.
void remove_socket_file(std::size_t index) noexcept {
    if (socket_file_removed[index].exchange(true)) return;
    const SocketFile& file = socket_files[index];
    struct stat status {};
    if (lstat(file.path, &status) == 0 && status.st_dev == file.device && status.st_ino == file.inode)
        unlink(file.path);
}

}  // namespace

void remove_socket_files() noexcept {
    const std::size_t count = socket_file_count.load();
    for (std::size_t i = 0; i < count; ++i) remove_socket_file(i);
}

struct HttpListener::Private {};

std::shared_ptr<HttpListener> HttpListener::make(asio::io_context& io, std::shared_ptr<const HttpRoute> route,
                                                 const HttpLimits& limits, std::shared_ptr<ConnectionCap> cap,
                                                 std::shared_ptr<HttpObserver> observer) {
    return std::make_shared<HttpListener>(Private{}, io, std::move(route), limits, std::move(cap), std::move(observer));
}

HttpListener::HttpListener(Private, asio::io_context& io, std::shared_ptr<const HttpRoute> route,
                           const HttpLimits& limits, std::shared_ptr<ConnectionCap> cap,
                           std::shared_ptr<HttpObserver> observer)
    : io_(io),
      route_(std::move(route)),
      limits_(limits),
      cap_(std::move(cap)),
      observer_(std::move(observer)),
      acceptor_(asio::make_strand(io)),
      retry_timer_(acceptor_.get_executor()),
      room_timer_(acceptor_.get_executor()) {}

boost::system::error_code HttpListener::bind(const HttpEndpoint& endpoint) { return listen_on(endpoint, nullptr); }

boost::system::error_code HttpListener::bind_unix(const std::string& path) {
    if (socket_file_count.load() == kMaxSocketFiles || path.size() >= sizeof(SocketFile::path))
        return asio::error::no_buffer_space;
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0) {
        // A socket file is what a process that ended without removing it left behind.
        if (!S_ISSOCK(status.st_mode)) return {EEXIST, boost::system::system_category()};
        if (unlink(path.c_str()) != 0) return {errno, boost::system::system_category()};
    }
    return listen_on(asio::local::stream_protocol::endpoint(path), &path);
}

boost::system::error_code HttpListener::listen_on(const HttpEndpoint& endpoint, const std::string* socket_file) {
    boost::system::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    // "[::]:3000" means IPv6 alone, so that "0.0.0.0:3000" can be listed beside it.
    if (!ec && endpoint.protocol().family() == AF_INET6) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    struct stat status {};
    // The mode before anyone can connect.
    if (!ec && socket_file != nullptr &&
        (chmod(socket_file->c_str(), 0660) != 0 || lstat(socket_file->c_str(), &status) != 0))
        ec = {errno, boost::system::system_category()};
    if (!ec) acceptor_.listen(1024, ec);
    if (ec) {
        if (socket_file != nullptr) unlink(socket_file->c_str());
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        return ec;
    }
    opened_here_ = true;
    tcp_ = endpoint.protocol().family() != AF_UNIX;
    if (socket_file != nullptr) {
        const std::size_t index = socket_file_count.load();
        SocketFile& file = socket_files[index];
        socket_file->copy(file.path, socket_file->size());
        file.path[socket_file->size()] = '\0';
        file.device = status.st_dev;
        file.inode = status.st_ino;
        socket_file_ = static_cast<int>(index);
        socket_file_count.store(index + 1);
    }
    return ec;
}

boost::system::error_code HttpListener::adopt(int fd) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return {errno, boost::system::system_category()};
    const int family = address.ss_family;
    boost::system::error_code ec;
    acceptor_.assign(HttpProtocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
    if (!ec) tcp_ = family != AF_UNIX;
    return ec;
}

tcp::endpoint HttpListener::local_endpoint() const {
    boost::system::error_code ec;
    const HttpEndpoint local = acceptor_.local_endpoint(ec);
    tcp::endpoint endpoint;
    if (!ec && local.protocol().family() != AF_UNIX && local.size() <= endpoint.capacity()) {
        std::memcpy(endpoint.data(), local.data(), local.size());
        endpoint.resize(local.size());
    }
    return endpoint;
}

std::string HttpListener::address_text() const {
    boost::system::error_code ec;
    const HttpEndpoint local = acceptor_.local_endpoint(ec);
    if (ec || local.protocol().family() != AF_UNIX) return endpoint_text(local_endpoint());
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(local.data());
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    std::string path(unix_address->sun_path, local.size() > offset ? local.size() - offset : 0);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    if (!path.empty() && path.front() == '\0') path.front() = '@';  // Linux's abstract namespace
    return "unix:" + path;
}

void HttpListener::start() {
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
}

void HttpListener::stop() {
    if (socket_file_ >= 0) remove_socket_file(static_cast<std::size_t>(socket_file_));
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_timer_.cancel();
        self->room_timer_.cancel();
    });
}

void HttpListener::wind_down() {
    winding_down_.store(true, std::memory_order_release);
    asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] {
        boost::system::error_code ignored;
        if (self->opened_here_) {
            self->acceptor_.close(ignored);
        } else {
            self->acceptor_.cancel(ignored);
        }
        self->retry_timer_.cancel();
        self->room_timer_.cancel();
    });
    for (const auto& connection : cap_->connections_of(this)) connection->wind_down();
}

void HttpListener::released() {
    --open_;
    if (own_waiting_.exchange(false)) resume();
    cap_->give_back();
}

void HttpListener::resume() {
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
        if (!self->paused_) return;
        self->paused_ = false;
        self->accept();
    });
}

bool HttpListener::full() const {
    return cap_->full() || (limits_.max_connections != 0 && open_.load() >= limits_.max_connections);
}

void HttpListener::accept() {
    if (!acceptor_.is_open() || winding_down()) return;
    if (full()) {
        // Nothing is accepted until a client waits in the backlog; then room is made for it.
        acceptor_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
            self->on_client_waiting(ec);
        });
        return;
    }
    try {
        acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                    HttpSocket socket) {
            self->accepted(ec, std::move(socket));
        });
    } catch (const std::exception& e) {
        retry_later(e.what());
    }
}

// A wait or accept that ended because the listener stopped or winds down.
bool HttpListener::stopped(const boost::system::error_code& ec) const {
    return ec == asio::error::operation_aborted && (!acceptor_.is_open() || winding_down());
}

void HttpListener::on_client_waiting(boost::system::error_code ec) {
    if (stopped(ec)) return;
    if (ec) return retry_later(ec.message());
    if (!full()) return accept();
    note_cap_reached();
    make_room();
}

// Wakes this listener when a slot is given back, then asks a connection to close (of this
// listener alone when its own limit is what is reached): the idlest one; with none idle, the one
// whose unfinished request began first, once that began limits_.unfinished_at_cap ago (until
// then it waits for that moment). One that has moved on when asked declines, and the next is
// asked (the table at HttpConnection::reclaim). With none of either, the wait goes on:
// connections that finish a request close meanwhile.
void HttpListener::make_room() {
    const bool own = !cap_->full();
    paused_ = true;
    if (own) {
        own_waiting_ = true;
    } else {
        cap_->wait(weak_from_this());
    }
    // A slot freed between the looks is not missed.
    if (!full()) {
        own_waiting_ = false;
        paused_ = false;
        return accept();
    }
    const auto ask_next = [self = shared_from_this()](bool closed) {
        if (closed) return;  // its slot wakes this listener
        asio::post(self->acceptor_.get_executor(), [self] {
            if (self->paused_) self->make_room();
        });
    };
    ReclaimQueue<HttpConnection>& queue = cap_->reclaim_queue();
    const void* of = own ? this : nullptr;
    if (const auto idle = queue.take_idle(of)) return idle->reclaim(ask_next);
    const auto now = std::chrono::steady_clock::now();
    const auto oldest = queue.take_unfinished(of, now - limits_.unfinished_at_cap);
    if (oldest.connection) return oldest.connection->reclaim_unfinished(oldest.began, ask_next);
    if (oldest.began == std::chrono::steady_clock::time_point::max()) return;
    room_timer_.expires_at(oldest.began + limits_.unfinished_at_cap);
    room_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec && self->paused_) self->make_room();
    });
}

void HttpListener::note_cap_reached() {
    ++cap_reached_;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    std::int64_t next = next_cap_log_.load();
    if (now < next || !next_cap_log_.compare_exchange_strong(next, now + std::int64_t{60'000'000'000})) return;
    const std::size_t limit = cap_->full() ? cap_->max() : limits_.max_connections;
    logging::log(logging::Level::Warn, kAcceptTarget,
                 "connection limit of " + std::to_string(limit) +
                     " reached: idle connections are closed to make room for new clients");
}

void HttpListener::accepted(boost::system::error_code ec, HttpSocket socket) {
    if (ec) {
        if (stopped(ec)) return;
        if (is_connection_error(ec)) return accept();
        // Out of descriptors and the like: say so and try again in a second.
        return retry_later(ec.message());
    }
    boost::system::error_code ignored;
    if (tcp_) socket.set_option(tcp::no_delay(true), ignored);
    cap_->take();
    std::shared_ptr<HttpConnection> connection;
    try {
        connection = std::make_shared<HttpConnection>(std::move(socket), shared_from_this());
    } catch (const std::exception& e) {
        // Closed with its socket; the loop goes on.
        cap_->give_back();
        return retry_later(e.what());
    }
    // From here the connection gives its slot back when it closes or is destroyed.
    ++open_;
    cap_->enter(connection.get());
    try {
        connection->start();
    } catch (const std::exception& e) {
        return retry_later(e.what());
    }
    accept();
}

void HttpListener::retry_later(const std::string& why) {
    logging::log(logging::Level::Error, kAcceptTarget, "accept error: " + why);
    try {
        retry_timer_.expires_after(std::chrono::seconds(1));
        retry_timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->accept(); });
    } catch (...) {
        // A listener that can no longer accept must not look alive: the process ends, and its
        // supervisor starts it again.
        logging::flush_output();
        std::fputs("accept loop cannot go on\n", stderr);
        std::_Exit(101);
    }
}

}  // namespace vellgard
