/*
 * Serves the metrics text and the health probes on an io_context that the caller runs.
 * MetricsServer owns a shared State that accepts connections, and each accepted socket becomes a
 * Session, which reads a request, answers it and reads the next until the peer leaves, an error or
 * time-out comes, or keep-alive is off. State and Session stay alive through the shared pointers
 * in their pending handlers, so destroying the server closes the acceptor but lets open sessions
 * run on. The order of calls is bind(), then start() once bind() has returned no error.
 */
#include "metrics/metrics_server.hpp"

#include <charconv>
#include <chrono>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace vellgard {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Scrapers send a few hundred bytes of headers and no body.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// Larger than kHeaderLimit, so that an overlong header meets the parser's limit, which is answered
// with 431, before the buffer is full.
constexpr std::size_t kBufferLimit = 16 * 1024;
// Set anew for each read and each write. Waiting for the next request is a read too, so this is
// also how long an idle kept-alive connection stays open.
constexpr std::chrono::seconds kIoTimeout{30};

std::string invalid(std::string_view text, std::string_view why) {
    return "invalid " + std::string(kMetricsAddressVariable) + " \"" + std::string(text) + "\": " + std::string(why);
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, std::shared_ptr<const Metrics> metrics)
        : stream_(std::move(socket)), metrics_(std::move(metrics)), buffer_(kBufferLimit) {}

    void start() {
        // The caller runs on the acceptor's strand, so the first read is moved to the session's
        // own. shared_from_this() needs the object to be held by a shared_ptr already.
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    void read() {
        // A parser is good for one message, so each request gets a new one. buffer_ is kept,
        // because it may already hold the beginning of a pipelined request.
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        // A request that declares a body, say with Content-Length: 5, fails in the parser and is
        // answered with 400.
        parser_->body_limit(0);
        stream_.expires_after(kIoTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return close();
        if (ec) {
            // Errors of Beast's http category concern the message itself, so the peer is told. The
            // connection then ends, since it is unknown where a next request would begin. Other
            // errors, such as a time-out or a reset, come from the transport and get no answer.
            if (ec.category() == make_error_code(http::error::bad_method).category()) {
                return answer(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                              : http::status::bad_request,
                              {}, false);
            }
            return close();
        }
        const auto& request = parser_->get();
        const std::string_view target = request.target();
        // Without a query, find() returns npos and substr() keeps the whole target; "/metrics?x=1"
        // becomes "/metrics".
        const std::string_view path = target.substr(0, target.find('?'));
        const bool keep_alive = request.keep_alive();
        version_ = request.version();
        head_ = request.method() == http::verb::head;
        // The path is checked before the method: POST to an unknown path gives 404, POST to
        // /metrics gives 405.
        if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
            return answer(http::status::not_found, {}, keep_alive);
        }
        if (request.method() != http::verb::get && !head_) {
            return answer(http::status::method_not_allowed, {}, keep_alive);
        }
        if (path == "/metrics") return answer(http::status::ok, metrics_->exposition(), keep_alive, true);
        // Does not ask metrics_: a lost NATS connection changes the answer of /readyz alone.
        if (path == "/healthz") return answer(http::status::ok, "ok\n", keep_alive);
        const bool ready = metrics_->ready();
        return answer(ready ? http::status::ok : http::status::service_unavailable, ready ? "ready\n" : "not ready\n",
                      keep_alive);
    }

    // The response is a member because async_write refers to it until its handler has run. The
    // next read starts only in that handler, so two answers never share it.
    void answer(http::status status, std::string body, bool keep_alive, bool exposition = false) {
        response_ = {};
        response_.version(version_);
        response_.result(status);
        response_.keep_alive(keep_alive);
        if (status == http::status::method_not_allowed) response_.set(http::field::allow, "GET,HEAD");
        response_.set(http::field::content_type,
                      exposition ? "text/plain; version=0.0.4; charset=utf-8" : "text/plain; charset=utf-8");
        // Taken before the body is moved away, and set for HEAD too: HEAD /healthz gets a length
        // of 3 and no body.
        response_.content_length(body.size());
        if (!head_) response_.body() = std::move(body);
        stream_.expires_after(kIoTimeout);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->response_.keep_alive()) return self->close();
            self->read();
        });
    }

    // Callers start nothing after this, so the session is freed when the last handler that holds
    // it returns.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    std::shared_ptr<const Metrics> metrics_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> parser_;
    http::response<http::string_body> response_;
    // These two are the defaults for a first request that cannot be parsed; 11 stands for
    // HTTP/1.1. After a later unparsable request they still hold the values of the request before
    // it.
    unsigned version_ = 11;
    bool head_ = false;
};

}  // namespace

// Splits at the last colon, so "[::1]:9464" gives the host "[::1]" and the port 9464. An IPv6
// address without brackets, as in "::1:9464", is refused below because is_v6() and bracketed
// differ.
std::variant<tcp::endpoint, std::string> parse_metrics_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return invalid(text, "expected host:port, for example 127.0.0.1:9464");
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The port must be digits to the end, so "80x" and "-1" stop here. A number too long for
    // unsigned long passes this check and gets the message about the range, as 70000 does.
    if (ec == std::errc::invalid_argument || end != port_text.data() + port_text.size()) {
        return invalid(text, "expected host:port, for example 127.0.0.1:9464");
    }
    if (ec == std::errc::result_out_of_range || port < 1 || port > 65535) {
        return invalid(text, "the port must be from 1 to 65535");
    }
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // Names are not resolved, since make_address() takes literal addresses only; this one name is
    // mapped by hand.
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code parse_error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
    if (parse_error || address.is_v6() != bracketed) {
        return invalid(text, "the host must be an IPv4 address, an IPv6 address in brackets or localhost");
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The acceptor and the retry timer share one strand, so their handlers never overlap. The
// io_context is held by reference and has to outlive this object.
struct MetricsServer::State : std::enable_shared_from_this<MetricsServer::State> {
    State(asio::io_context& io, std::shared_ptr<const Metrics> metrics)
        : io(io), metrics(std::move(metrics)), acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}

    void accept() {
        // Each socket gets a strand of its own: sessions may run in parallel, while the handlers
        // of one session do not.
        acceptor.async_accept(asio::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted && !self->acceptor.is_open()) return;
            if (!ec) {
                std::make_shared<Session>(std::move(socket), self->metrics)->start();
                return self->accept();
            }
            // Out of descriptors and the like: try again shortly rather than spin.
            self->retry.expires_after(std::chrono::milliseconds(200));
            self->retry.async_wait([self](beast::error_code) { self->accept(); });
        });
    }

    asio::io_context& io;
    std::shared_ptr<const Metrics> metrics;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
};

MetricsServer::MetricsServer(asio::io_context& io, std::shared_ptr<const Metrics> metrics)
    : state_(std::make_shared<State>(io, std::move(metrics))) {}

MetricsServer::~MetricsServer() {
    // An accept handler may be running on another thread, so the close goes through the strand.
    // The lambda holds its own reference because the destructor may return before it runs.
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] {
        beast::error_code ignored;
        state->acceptor.close(ignored);
        state->retry.cancel();
    });
}

// Each step runs only if the one before it succeeded, and a failure closes the acceptor so that
// bind() can be called again. It works on the caller's thread and not on the strand, so it belongs
// before start().
boost::system::error_code MetricsServer::bind(const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        state_->acceptor.close(ignored);
    }
    return ec;
}

// After a bind to port 0 this tells the port that the system chose. On an error it returns a
// default endpoint instead of throwing.
tcp::endpoint MetricsServer::local_endpoint() const {
    boost::system::error_code ec;
    return state_->acceptor.local_endpoint(ec);
}

void MetricsServer::start() {
    asio::dispatch(state_->acceptor.get_executor(), [state = state_] { state->accept(); });
}

}  // namespace vellgard
