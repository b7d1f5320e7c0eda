#include "main/http_server.hpp"

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "logger/logger.hpp"

namespace vellgard {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kContentType = "text/plain; charset=utf-8";
constexpr std::string_view kAcceptTarget = "http";

bool is_root_path(std::string_view target) {
    const auto query = target.find('?');
    return target.substr(0, query) == "/";
}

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

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket&& socket, std::shared_ptr<const AuthRoute> route)
        : socket_(std::move(socket)), route_(std::move(route)) {}

    void start() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    using Request = http::request<http::string_body>;
    using Response = http::response<http::string_body>;

    void read() {
        parser_.emplace();
        parser_->header_limit(kHeaderLimit);
        parser_->body_limit(kBodyLimit);
        http::async_read(socket_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream || ec == asio::error::eof) return shutdown();
        if (ec == http::error::header_limit) return answer_error(http::status::request_header_fields_too_large);
        if (ec == http::error::partial_message) return shutdown();
        if (ec) {
            // A malformed request is answered 400; a broken socket is just closed.
            if (ec.category() == make_error_code(http::error::bad_method).category())
                return answer_error(http::status::bad_request);
            return shutdown();
        }
        const Request& req = parser_->get();
        keep_alive_ = req.keep_alive();
        version_ = req.version();
        head_ = req.method() == http::verb::head;

        if (!is_root_path(req.target())) return write_plain(http::status::not_found, false);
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

        (*route_)(cookies, socket_.get_executor(),
                  [self = shared_from_this()](Answer answer) { self->write_answer(std::move(answer)); });
    }

    void prepare(http::status status) {
        response_.clear();
        response_.body().clear();
        response_.version(version_);
        response_.result(status);
        response_.keep_alive(keep_alive_);
    }

    void write_answer(Answer answer) {
        prepare(static_cast<http::status>(answer.status));
        response_.set(http::field::content_type, kContentType);
        if (!answer.authorization.empty()) response_.set(http::field::authorization, answer.authorization);
        response_.content_length(answer.body.size());
        if (!head_) response_.body() = std::move(answer.body);
        write();
    }

    void write_plain(http::status status, bool allow) {
        prepare(status);
        if (allow) response_.set(http::field::allow, "GET,HEAD");
        response_.content_length(0);
        write();
    }

    void answer_error(http::status status) {
        keep_alive_ = false;
        version_ = 11;
        head_ = false;
        prepare(status);
        response_.content_length(0);
        write();
    }

    void write() {
        http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->shutdown();
            if (!self->keep_alive_) return self->shutdown();
            self->read();
        });
    }

    void shutdown() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    std::shared_ptr<const AuthRoute> route_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Response response_;
    bool keep_alive_ = true;
    bool head_ = false;
    unsigned version_ = 11;
};

}  // namespace

HttpServer::HttpServer(asio::io_context& io, AuthRoute route)
    : io_(io),
      route_(std::make_shared<const AuthRoute>(std::move(route))),
      acceptor_(asio::make_strand(io)),
      retry_timer_(acceptor_.get_executor()) {}

boost::system::error_code HttpServer::bind(const tcp::endpoint& endpoint) {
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

tcp::endpoint HttpServer::local_endpoint() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec);
}

void HttpServer::start() {
    asio::dispatch(acceptor_.get_executor(), [this] { accept(); });
}

void HttpServer::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
        if (!ec) {
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Connection>(std::move(socket), route_)->start();
            return accept();
        }
        if (is_connection_error(ec)) return accept();
        // Out of descriptors and the like: say so and try again in a second.
        logging::log(logging::Level::Error, kAcceptTarget, "accept error: " + ec.message());
        retry_timer_.expires_after(std::chrono::seconds(1));
        retry_timer_.async_wait([this](boost::system::error_code) { accept(); });
    });
}

}  // namespace vellgard
