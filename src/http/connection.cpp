#include "http/connection.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "http/listener.hpp"
#include "http/rules.hpp"
#include "logger/logger.hpp"

namespace vellgard {

namespace {

// The values of a request's field lines of one name, in order, kept without allocating for the
// usual few.
class FieldValues {
public:
    void add(std::string_view value) {
        if (count_ < small_.size()) {
            small_[count_] = value;
        } else {
            if (many_.empty()) many_.assign(small_.begin(), small_.end());
            many_.push_back(value);
        }
        ++count_;
    }
    std::span<const std::string_view> values() const {
        return many_.empty() ? std::span<const std::string_view>(small_.data(), count_)
                             : std::span<const std::string_view>(many_);
    }

private:
    std::array<std::string_view, 8> small_;
    std::vector<std::string_view> many_;
    std::size_t count_ = 0;
};

// The field lines the route is given, gathered in one pass over the request's fields rather than
// one look-up a name.
struct RouteFields {
    FieldValues cookies, forwarded_hosts, accept, forwarded_protos, forwarded_uris, original_urls;

    template <class Request>
    explicit RouteFields(const Request& request) {
        for (const auto& field : request) {
            if (FieldValues* values = of(field.name(), field.name_string())) values->add(field.value());
        }
    }

private:
    FieldValues* of(boost::beast::http::field known, std::string_view name) {
        using boost::beast::http::field;
        using boost::beast::iequals;
        if (known == field::cookie) return &cookies;
        if (known == field::accept) return &accept;
        if (iequals(name, "X-Forwarded-Host")) return &forwarded_hosts;
        if (iequals(name, "X-Forwarded-Proto")) return &forwarded_protos;
        if (iequals(name, "X-Forwarded-Uri")) return &forwarded_uris;
        if (iequals(name, "X-Original-URL")) return &original_urls;
        return nullptr;
    }
};

}  // namespace
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {
constexpr std::string_view kAllowed = "GET,HEAD";
}  // namespace

HttpReply::HttpReply(std::shared_ptr<HttpConnection> connection, std::uint32_t request)
    : connection_(std::move(connection)), request_(request) {}

const asio::any_io_executor& HttpReply::executor() const { return connection_->executor(); }

bool HttpReply::answered() const { return connection_->answered(request_); }

Delivery HttpReply::send(HttpResponse response) const { return connection_->take(request_, std::move(response)); }

HttpConnection::HttpConnection(asio::generic::stream_protocol::socket&& socket, std::shared_ptr<HttpListener> listener)
    : socket_(std::move(socket)),
      executor_(socket_.get_executor()),
      timer_(executor_),
      listener_(std::move(listener)),
      limits_(listener_->limits()),
      route_(listener_->route()),
      buffer_(limits_.buffer_allowance),
      memory_(listener_->cap().memory()),
      place_(*this, listener_.get()) {}

HttpConnection::~HttpConnection() {
    // Only when the io_context goes away with the connection still open (memory_ gives its
    // bytes back itself).
    if (phase_ == Phase::Closed) return;
    listener_->cap().leave(this);
    listener_->cap().reclaim_queue().leave(place_);
    listener_->released();
}

void HttpConnection::start() {
    asio::dispatch(executor_, [self = shared_from_this()] { self->wait_request(); });
}

void HttpConnection::wind_down() {
    asio::post(executor_, [self = shared_from_this()] {
        self->note_winding_down();
        // A request already read is answered first, and its answer closes the connection; one
        // being read has the short moment to be complete.
        if (self->phase_ == Phase::Waiting && self->buffer_.size() == 0) return self->wait_while_winding_down();
        if (self->phase_ == Phase::Reading) self->set_deadline_at(std::min(self->deadline_, self->finish_by_));
    });
}

void HttpConnection::note_winding_down() {
    if (finish_by_ == SteadyClock::time_point::max()) finish_by_ = SteadyClock::now() + kFirstRequestWhileWindingDown;
}

// Between requests while the listener winds down: a connection that has had its request closes,
// one accepted just before gets the short moment for its first.
void HttpConnection::wait_while_winding_down() {
    if (used_) return close();
    note_winding_down();
    if (finish_by_ < deadline_) set_deadline_at(finish_by_);
}

// A request's header section, then its body, must be complete within the request time-out;
// while the listener winds down, within the short moment from when the connection saw it.
void HttpConnection::set_reading_deadline() {
    if (listener_->winding_down()) note_winding_down();
    set_deadline_at(std::min(SteadyClock::now() + limits_.request_timeout, finish_by_));
}

// Between requests: the next one begins with bytes already read, or with the next that arrive.
void HttpConnection::wait_request() {
    phase_ = Phase::Waiting;
    if (client_gone_) return close();
    // The read begun while the route was pending must end before the request is parsed, or
    // before the buffer goes back to its allowance.
    if (raw_reading_ && (buffer_.size() > 0 || memory_.bytes() > 0)) {
        beast::error_code ignored;
        socket_.cancel(ignored);  // on_raw_read comes back here
        return;
    }
    if (buffer_.size() > 0) return begin_request();
    release_memory();
    // A client waits for room: the connection that has just finished its request makes it.
    if (used_ && listener_->starved()) return close();
    listener_->cap().reclaim_queue().idle(place_, used_, SteadyClock::now());
    set_deadline(used_ ? limits_.idle_timeout : std::min(limits_.first_byte_timeout, limits_.idle_timeout));
    if (listener_->winding_down()) {
        wait_while_winding_down();
        if (phase_ == Phase::Closed) return;
    }
    read_raw();
}

// Reads whatever arrives into the buffer, while no request is being parsed: the first bytes
// of the next request, and while the route is pending, the end of the stream when the client goes.
void HttpConnection::read_raw() {
    if (raw_reading_) return;
    const std::size_t size = beast::read_size(buffer_, 65536);
    if (size == 0) return;  // full: the rest waits in the socket
    raw_reading_ = true;
    socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->on_raw_read(ec, n);
    });
}

void HttpConnection::on_raw_read(beast::error_code ec, std::size_t n) {
    raw_reading_ = false;
    buffer_.commit(n);
    if (reclaim_done_) {
        auto done = std::exchange(reclaim_done_, nullptr);
        if (phase_ == Phase::Closed || (ec && ec != asio::error::operation_aborted)) {
            done(true);  // closed, or closing below: its slot wakes the listener
        } else {
            settle_reclaim(std::move(done), n);
            if (phase_ == Phase::Closed) return;
        }
    }
    if (phase_ == Phase::Closed) return;
    if (ec && ec != asio::error::operation_aborted) {
        // End of stream or a broken connection: the client is gone. Nothing more is written to
        // it, except the answer being written now, and a pending route's answer is not taken.
        client_gone_ = true;
        if (phase_ == Phase::Writing) return;
        return close();
    }
    switch (phase_) {
        case Phase::Pending: return read_raw();
        case Phase::Waiting: return buffer_.size() > 0 ? begin_request() : wait_request();
        default: return;  // Writing: the bytes wait for the next request
    }
}

void HttpConnection::begin_request() {
    phase_ = Phase::Reading;
    used_ = true;
    request_began_ = SteadyClock::now();
#ifdef VELLGARD_BENCH_HOOKS
    seen_ = timeline::poll_mark();
#endif
    listener_->cap().reclaim_queue().unfinished(place_, request_began_);
    set_reading_deadline();
    parser_.emplace();
    parser_->header_limit(limits_.header_limit);
    parser_->body_limit(limits_.body_limit);
    read_header();
}

void HttpConnection::read_header() {
    http::async_read_header(socket_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void HttpConnection::on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& req = parser_->get();
    if (!names_its_host(req.version(), req.count(http::field::host))) return answer_error(400);
    // Any transfer coding but a lone "chunked" leaves it unclear where the body ends.
    const auto codings = req.equal_range(http::field::transfer_encoding);
    if (codings.first != codings.second) {
        std::vector<std::string_view> values;
        for (auto it = codings.first; it != codings.second; ++it) values.push_back(it->value());
        if (!is_single_chunked(values) || !parser_->chunked()) return answer_error(400);
    }
    if (parser_->is_done()) return on_request();
    set_reading_deadline();
    read_body();
}

void HttpConnection::read_body() {
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->on_read_error(ec);
        self->on_request();
    });
}

void HttpConnection::on_read_error(beast::error_code ec) {
    if (phase_ == Phase::Closed) return;
    if (ec == asio::error::operation_aborted && memory_.asked_to_give_up()) return answer_error(408);
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return close();
    if (ec == http::error::header_limit) return answer_error(431);
    if (ec == http::error::buffer_overflow) {
        // The buffer is at its allowance: it grows, as far as the memory budget lets it.
        if (buffer_.max_size() < limits_.read_buffer_limit) return grow_buffer();
        // A chunk line or trailer section longer than the buffer (a header section meets
        // its own limit first).
        return answer_error(parser_->is_header_done() ? 400 : 431);
    }
    if (ec == http::error::partial_message) return close();
    // A malformed request is answered 400; a broken socket is just closed.
    if (ec.category() == make_error_code(http::error::bad_method).category()) return answer_error(400);
    close();
}

// The buffer's allowance doubles, up to the read buffer limit, with what the memory budget
// gives. While the budget is spent, the request waits (within its time-out) until some is given
// back; a request that is itself the oldest holding some of it is answered 408.
void HttpConnection::grow_buffer() {
    const std::size_t next = next_allowance(buffer_.max_size(), limits_.read_buffer_limit);
    switch (memory_.grow(next - buffer_.max_size(), request_began_, weak_from_this())) {
        case RequestMemory::Grant::Refused: return answer_error(408);
        case RequestMemory::Grant::Waiting: return;  // memory_given_back() comes
        case RequestMemory::Grant::Granted: break;
    }
    buffer_.max_size(next);
    if (parser_->is_header_done()) return read_body();
    read_header();
}

// While waiting for memory no read is pending; otherwise one always is, in the Reading phase.
void HttpConnection::memory_given_back() {
    asio::dispatch(executor_, [self = shared_from_this()] {
        if (self->phase_ == Phase::Reading && self->memory_.waiting()) self->grow_buffer();
    });
}

void HttpConnection::give_up_memory() {
    asio::dispatch(executor_, [self = shared_from_this()] {
        if (self->phase_ != Phase::Reading || !self->memory_.asked_to_give_up()) return;
        if (self->memory_.waiting()) return self->answer_error(408);
        beast::error_code ignored;
        self->socket_.cancel(ignored);  // on_read_error answers
    });
}

// Making room at the cap. The listener takes a connection out of the reclaim queue (an idle one,
// else the one whose unfinished request began first) and asks it here, on the connection's strand:
//
//   asked            the connection is                         it                 done(closed)
//   reclaim          Waiting, nothing read or in the socket    closes             true
//   reclaim          Waiting, a raw read pending               cancels the read;  (on_raw_read:
//                                                              decides as above   settle_reclaim)
//                                                              with its bytes
//   reclaim          Waiting with bytes, or any other phase    goes on            false
//   reclaim_         Reading the request that began `began`    closes             true
//     unfinished     anything else                             goes on            false
//
// On true the slot given back wakes the listener; on false it asks the next connection. One
// that goes on re-enters the queue when it is next idle or begins its next request.
void HttpConnection::reclaim(std::function<void(bool)> done) {
    asio::dispatch(executor_, [self = shared_from_this(), done = std::move(done)]() mutable {
        if (self->phase_ != Phase::Waiting || self->buffer_.size() > 0) return done(false);
        if (self->raw_reading_) {
            // Bytes that the pending read has taken show only when it ends: it is ended, and
            // on_raw_read decides.
            self->reclaim_done_ = std::move(done);
            beast::error_code ignored;
            self->socket_.cancel(ignored);
            return;
        }
        self->settle_reclaim(std::move(done), 0);
    });
}

// Closes the connection if it is still idle: nothing read, nothing waiting in the socket.
void HttpConnection::settle_reclaim(std::function<void(bool)> done, std::size_t just_read) {
    beast::error_code ec;
    const bool idle = phase_ == Phase::Waiting && just_read == 0 && buffer_.size() == 0 &&
                      socket_.available(ec) == 0 && !ec;
    if (idle) close();
    done(idle);
}

void HttpConnection::reclaim_unfinished(SteadyClock::time_point began, std::function<void(bool)> done) {
    asio::dispatch(executor_, [self = shared_from_this(), began, done = std::move(done)] {
        const bool unfinished = self->phase_ == Phase::Reading && self->request_began_ == began;
        if (unfinished) self->close();  // as its time-out would
        done(unfinished);
    });
}

// The request's reading ends: it is read, or answered without being read to its end.
void HttpConnection::end_reading() {
    listener_->cap().reclaim_queue().leave(place_);
    memory_.request_read();
}

// The buffer back to its allowance, once it holds nothing and no read uses it.
void HttpConnection::release_memory() {
    if (memory_.bytes() > 0) buffer_ = beast::flat_buffer(limits_.buffer_allowance);
    memory_.give_back();
}

void HttpConnection::on_request() {
    end_reading();
    const auto& req = parser_->get();
    framing_ = Framing{req.version(), req.keep_alive(), req.method() == http::verb::head};
    if (!route_.serves(req.target())) return answer_self(404, false);
    if (req.method() != http::verb::get && !framing_.head) return answer_self(405, true);

    const RouteFields fields(req);
    const HttpRequest request{req.target(),
                              framing_.head,
                              fields.cookies.values(),
                              fields.forwarded_hosts.values(),
                              fields.accept.values(),
                              fields.forwarded_protos.values(),
                              fields.forwarded_uris.values(),
                              fields.original_urls.values()};

    phase_ = Phase::Pending;
    set_deadline(limits_.pending_timeout);
    const std::uint32_t asked = ++request_;
#ifdef VELLGARD_BENCH_HOOKS
    timed_ = timeline::request_read(seen_);
#endif
    try {
        route_.handle(request, HttpReply(shared_from_this(), asked));
    } catch (const std::exception& e) {
        logging::error(std::string("request task failed: ") + e.what());
        if (phase_ == Phase::Pending && request_ == asked) route_failed(SteadyClock::duration::zero());
    }
#ifdef VELLGARD_BENCH_HOOKS
    timeline::request_done();
#endif
    parser_.reset();
    // Still pending: watch for the client leaving (and keep what it sends meanwhile).
    if (phase_ == Phase::Pending) read_raw();
}

Delivery HttpConnection::take(std::uint32_t request, HttpResponse&& response) {
    if (request != request_) return Delivery::AlreadyAnswered;
    if (phase_ != Phase::Pending) return phase_ == Phase::Closed ? Delivery::ClientGone : Delivery::AlreadyAnswered;
    response_ = std::move(response);
#ifdef VELLGARD_BENCH_HOOKS
    timeline::answered(timed_);
#endif
    write();
    return Delivery::Written;
}

// The route threw or let its deadline pass: the request gets the route's failure answer, and a
// late answer of the route finds it answered.
void HttpConnection::route_failed(SteadyClock::duration waited) {
    ++request_;
    response_ = route_.failed(waited);
    write();
}

void HttpConnection::answer_self(unsigned status, bool allow) {
    if (HttpObserver* observer = listener_->observer()) observer->other_answer(status);
    parser_.reset();
    response_ = HttpResponse{};
    response_.status = status;
    if (allow) response_.add("Allow", std::string(kAllowed));
    if (auto type = route_.own_answers_content_type(); !type.empty()) response_.add("Content-Type", std::string(type));
    write();
}

// A request that cannot be read to its end: answered, then the connection ends.
void HttpConnection::answer_error(unsigned status) {
    end_reading();
    framing_ = Framing{11, false, false};
    drain_after_write_ = true;
    // What the request held goes now.
    buffer_.consume(buffer_.size());
    release_memory();
    answer_self(status, false);
}

void HttpConnection::write() {
    phase_ = Phase::Writing;
    if (listener_->winding_down()) framing_.keep_alive = false;
    set_deadline(limits_.request_timeout);
    asio::async_write(socket_, AnswerBuffers(response_, framing_, scratch_),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); });
#ifdef VELLGARD_BENCH_HOOKS
    timeline::answer_sent(timed_);
#endif
}

void HttpConnection::on_written(beast::error_code ec) {
#ifdef VELLGARD_BENCH_HOOKS
    timeline::written(std::exchange(timed_, 0));
#endif
    // What the answer held goes now, not with the next answer.
    response_ = HttpResponse{};
    if (phase_ == Phase::Closed) return;
    if (ec) return close();
    if (drain_after_write_) return drain();
    if (!framing_.keep_alive) return close();
    wait_request();
}

// The client may still be sending the rest of a request that was refused: closing with unread
// input would reset the connection and lose the answer. Sending ends now; what arrives is
// dropped until the client closes or the drain time-out passes.
void HttpConnection::drain() {
    if (phase_ != Phase::Draining) {
        phase_ = Phase::Draining;
        beast::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        set_deadline(limits_.drain_timeout);
    }
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(beast::read_size(buffer_, 65536)), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->phase_ == Phase::Closed) return;
        if (ec) return self->close();
        self->drain();
    });
}

// The deadline of the current phase. The timer runs to the earliest deadline set since it
// last fired and then waits again for the current one, so that moving the deadline later,
// as every request does, costs no timer operation.
void HttpConnection::set_deadline(SteadyClock::duration within) { set_deadline_at(SteadyClock::now() + within); }

void HttpConnection::set_deadline_at(SteadyClock::time_point at) {
    deadline_ = at;
    if (deadline_ < timer_at_) start_timer();
}

void HttpConnection::start_timer() {
    timer_at_ = deadline_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_timer(ec); });
}

void HttpConnection::on_timer(beast::error_code ec) {
    if (ec == asio::error::operation_aborted || phase_ == Phase::Closed) return;
    timer_at_ = SteadyClock::time_point::max();
    if (SteadyClock::now() < deadline_) return start_timer();
    if (phase_ == Phase::Pending) return route_failed(limits_.pending_timeout);
    close();
}

void HttpConnection::close() {
    if (phase_ == Phase::Closed) return;
    phase_ = Phase::Closed;
    beast::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    socket_.close(ignored);
    timer_.cancel();
    ConnectionCap& cap = listener_->cap();
    cap.leave(this);
    cap.reclaim_queue().leave(place_);
    // The buffer itself goes with the connection.
    memory_.give_back();
    listener_->released();
}

}  // namespace vellgard
