#include "main/http_server.hpp"

#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "logger/logger.hpp"
#include "main/http_rules.hpp"

namespace vellgard {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kContentType = "text/plain; charset=utf-8";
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

// The soft descriptor limit less the reserve (half the limit when it is that small).
std::size_t connections_within_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : std::max<std::size_t>(1, soft / 2);
}

}  // namespace

// The acceptor and the count of open connections; shared with the connections, which tell
// it when they close.
class HttpServer::Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, AuthRoute route, const HttpLimits& limits, std::shared_ptr<HttpObserver> observer)
        : io_(io),
          route_(std::move(route)),
          limits_(limits),
          observer_(std::move(observer)),
          max_connections_(limits.max_connections ? limits.max_connections : connections_within_descriptor_limit()),
          acceptor_(asio::make_strand(io)),
          retry_timer_(acceptor_.get_executor()) {}

    boost::system::error_code bind(const tcp::endpoint& endpoint) {
        boost::system::error_code ec;
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(1024, ec);
        if (ec) {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        }
        return ec;
    }

    tcp::endpoint local_endpoint() const {
        boost::system::error_code ec;
        return acceptor_.local_endpoint(ec);
    }

    void start() {
        asio::dispatch(acceptor_.get_executor(), [self = shared_from_this()] { self->accept(); });
    }

    // A connection's socket was closed. When `resume`, accepting starts again if it waits for that.
    void released(bool resume) {
        if (open_.fetch_sub(1) >= max_connections_ && resume) {
            asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
                if (!self->paused_) return;
                self->paused_ = false;
                self->accept();
            });
        }
    }

    const AuthRoute& route() const { return route_; }
    HttpObserver* observer() const { return observer_.get(); }
    const HttpLimits& limits() const { return limits_; }
    std::size_t open() const { return open_.load(); }
    std::size_t max_connections() const { return max_connections_; }

private:
    void accept();

    asio::io_context& io_;
    const AuthRoute route_;
    const HttpLimits limits_;
    const std::shared_ptr<HttpObserver> observer_;
    const std::size_t max_connections_;
    std::atomic<std::size_t> open_{0};
    bool paused_ = false;  // on the acceptor's strand
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
};

namespace {

// One client connection. All of its work runs on its strand: reading a request, the auth
// route's completion, writing the answer and the time-outs.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, std::shared_ptr<HttpServer::Listener> listener)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), listener_(std::move(listener)) {}

    ~Connection() {
        // Only when the io_context goes away with the connection still open.
        if (phase_ != Phase::Closed) listener_->released(false);
    }

    void start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->wait_request(); });
    }

private:
    using Response = http::response<http::string_body>;

    // Waiting: no request begun. Reading: a request's head or body is being read. Pending: the
    // auth route has the request. Writing: an answer is being written.
    enum class Phase { Waiting, Reading, Pending, Writing, Closed };

    // Between requests: the next one begins with bytes already read, or with the next that arrive.
    void wait_request() {
        phase_ = Phase::Waiting;
        if (client_gone_) return close();
        if (buffer_.size() > 0) {
            // The read begun while the route was pending must end before the request is parsed.
            if (raw_reading_) {
                beast::error_code ignored;
                socket_.cancel(ignored);  // on_raw_read goes on
                return;
            }
            return begin_request();
        }
        set_deadline(listener_->limits().idle_timeout);
        read_raw();
    }

    // Reads whatever arrives into the buffer, while no request is being parsed: the first bytes
    // of the next request, and while the route is pending, the end of the stream when the client goes.
    void read_raw() {
        if (raw_reading_) return;
        const std::size_t size = beast::read_size(buffer_, 65536);
        if (size == 0) return;  // full: the rest waits in the socket
        raw_reading_ = true;
        socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->on_raw_read(ec, n);
        });
    }

    void on_raw_read(beast::error_code ec, std::size_t n) {
        raw_reading_ = false;
        buffer_.commit(n);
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
            case Phase::Waiting: return begin_request();
            default: return;  // Writing: the bytes wait for the next request
        }
    }

    void begin_request() {
        phase_ = Phase::Reading;
        set_deadline(listener_->limits().request_timeout);
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->on_header(ec);
        });
    }

    void on_header(beast::error_code ec) {
        if (ec) return on_read_error(ec);
        // Any transfer coding but a lone "chunked" leaves it unclear where the body ends.
        const auto& req = parser_->get();
        const auto codings = req.equal_range(http::field::transfer_encoding);
        if (codings.first != codings.second) {
            std::vector<std::string_view> values;
            for (auto it = codings.first; it != codings.second; ++it) values.push_back(it->value());
            if (!is_single_chunked(values) || !parser_->chunked()) return answer_error(http::status::bad_request);
        }
        if (parser_->is_done()) return on_request();
        set_deadline(listener_->limits().request_timeout);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->on_read_error(ec);
            self->on_request();
        });
    }

    void on_read_error(beast::error_code ec) {
        if (phase_ == Phase::Closed) return;
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return close();
        if (ec == http::error::header_limit) return answer_error(http::status::request_header_fields_too_large);
        if (ec == http::error::buffer_overflow) {
            // A chunk line or trailer section longer than the buffer (a header section meets
            // its own limit first).
            return answer_error(parser_->is_header_done() ? http::status::bad_request
                                                          : http::status::request_header_fields_too_large);
        }
        if (ec == http::error::partial_message) return close();
        // A malformed request is answered 400; a broken socket is just closed.
        if (ec.category() == make_error_code(http::error::bad_method).category())
            return answer_error(http::status::bad_request);
        close();
    }

    void on_request() {
        const auto& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        head_ = req.method() == http::verb::head;
        if (!targets_root(req.target())) return write_plain(http::status::not_found, false);
        if (req.method() != http::verb::get && !head_) return write_plain(http::status::method_not_allowed, true);

        std::array<std::string_view, 8> small;
        std::vector<std::string_view> many;
        std::size_t count = 0;
        const auto range = req.equal_range(http::field::cookie);
        for (auto it = range.first; it != range.second; ++it) {
            if (count < small.size()) {
                small[count] = it->value();
            } else {
                if (many.empty()) many.assign(small.begin(), small.end());
                many.push_back(it->value());
            }
            ++count;
        }
        const std::span<const std::string_view> cookies =
            many.empty() ? std::span<const std::string_view>(small.data(), count) : std::span<const std::string_view>(many);

        phase_ = Phase::Pending;
        clear_deadline();
        if (listener_->observer() != nullptr) read_at_ = SteadyClock::now();
        listener_->route()(cookies, socket_.get_executor(),
                           [self = shared_from_this()](Answer answer) { return self->take_answer(std::move(answer)); });
        parser_.reset();
        // Still pending: watch for the client leaving (and keep what it sends meanwhile).
        if (phase_ == Phase::Pending) read_raw();
    }

    bool take_answer(Answer answer) {
        if (HttpObserver* observer = listener_->observer()) observer->auth_answered(answer, SteadyClock::now() - read_at_);
        if (phase_ != Phase::Pending) return false;
        prepare(static_cast<http::status>(answer.status));
        response_.set(http::field::content_type, kContentType);
        if (!answer.authorization.empty()) response_.set(http::field::authorization, answer.authorization);
        response_.content_length(answer.body.size());
        if (!head_) response_.body() = std::move(answer.body);
        write();
        return true;
    }

    void prepare(http::status status) {
        response_.clear();
        response_.body().clear();
        response_.version(version_);
        response_.result(status);
        response_.keep_alive(keep_alive_);
    }

    void write_plain(http::status status, bool allow) {
        if (HttpObserver* observer = listener_->observer()) observer->other_answer(static_cast<unsigned>(status));
        parser_.reset();
        prepare(status);
        if (allow) response_.set(http::field::allow, "GET,HEAD");
        response_.content_length(0);
        write();
    }

    void answer_error(http::status status) {
        if (HttpObserver* observer = listener_->observer()) observer->other_answer(static_cast<unsigned>(status));
        parser_.reset();
        keep_alive_ = false;
        version_ = 11;
        head_ = false;
        prepare(status);
        response_.content_length(0);
        write();
    }

    void write() {
        phase_ = Phase::Writing;
        set_deadline(listener_->limits().request_timeout);
        http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->phase_ == Phase::Closed) return;
            if (ec || !self->keep_alive_) return self->close();
            self->wait_request();
        });
    }

    // The deadline of the current phase. The timer runs to the earliest deadline set since it
    // last fired and then waits again for the current one, so that moving the deadline later,
    // as every request does, costs no timer operation.
    void set_deadline(SteadyClock::duration within) {
        deadline_ = SteadyClock::now() + within;
        if (deadline_ < timer_at_) start_timer();
    }
    void clear_deadline() { deadline_ = SteadyClock::time_point::max(); }

    void start_timer() {
        timer_at_ = deadline_;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_timer(ec); });
    }

    void on_timer(beast::error_code ec) {
        if (ec == asio::error::operation_aborted || phase_ == Phase::Closed) return;
        timer_at_ = SteadyClock::time_point::max();
        if (deadline_ == SteadyClock::time_point::max()) return;
        if (SteadyClock::now() >= deadline_) return close();
        start_timer();
    }

    void close() {
        if (phase_ == Phase::Closed) return;
        phase_ = Phase::Closed;
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
        timer_.cancel();
        listener_->released(true);
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<HttpServer::Listener> listener_;
    beast::flat_buffer buffer_{kReadBufferLimit};
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    Phase phase_ = Phase::Waiting;
    bool raw_reading_ = false;
    bool client_gone_ = false;
    bool keep_alive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
    SteadyClock::time_point read_at_;  // of the request pending, when there is an observer
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    SteadyClock::time_point timer_at_ = SteadyClock::time_point::max();  // max: no wait running
};

}  // namespace

void HttpServer::Listener::accept() {
    if (open_.load() >= max_connections_) {
        paused_ = true;  // until a connection closes
        return;
    }
    acceptor_.async_accept(asio::make_strand(io_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                tcp::socket socket) {
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            ++self->open_;
            std::make_shared<Connection>(std::move(socket), self)->start();
            return self->accept();
        }
        if (is_connection_error(ec)) return self->accept();
        // Out of descriptors and the like: say so and try again in a second.
        logging::log(logging::Level::Error, kAcceptTarget, "accept error: " + ec.message());
        self->retry_timer_.expires_after(std::chrono::seconds(1));
        self->retry_timer_.async_wait([self](boost::system::error_code) { self->accept(); });
    });
}

HttpServer::HttpServer(asio::io_context& io, AuthRoute route, HttpLimits limits, std::shared_ptr<HttpObserver> observer)
    : listener_(std::make_shared<Listener>(io, std::move(route), limits, std::move(observer))) {}

boost::system::error_code HttpServer::bind(const tcp::endpoint& endpoint) { return listener_->bind(endpoint); }

tcp::endpoint HttpServer::local_endpoint() const { return listener_->local_endpoint(); }

void HttpServer::start() { listener_->start(); }

std::size_t HttpServer::open_connections() const { return listener_->open(); }

std::size_t HttpServer::max_connections() const { return listener_->max_connections(); }

}  // namespace vellgard
