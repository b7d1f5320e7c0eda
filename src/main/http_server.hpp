#pragma once
// The HTTP/1.1 listener and its connections: reads requests, routes "/" to the auth route,
// answers 404 and 405 itself, and writes each answer on the connection's own strand.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "main/auth_decision.hpp"

namespace vellgard {

// Request header sections up to this size are read; larger ones are answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies are not used; a larger one ends the connection.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;

using AnswerDone = std::function<void(Answer)>;
// The route of method GET (and HEAD) on "/": given the request's Cookie header values, which
// stay valid only during the call, it calls `done` exactly once, on `executor`.
using AuthRoute = std::function<void(std::span<const std::string_view> cookie_headers,
                                     const boost::asio::any_io_executor& executor, AnswerDone done)>;

class HttpServer {
public:
    HttpServer(boost::asio::io_context& io, AuthRoute route);

    // Opens, binds (address reuse) and listens (backlog 1024). Returns the OS error on failure.
    boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting; connections then live on the io_context's threads.
    void start();

private:
    void accept();

    boost::asio::io_context& io_;
    std::shared_ptr<const AuthRoute> route_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
};

}  // namespace vellgard
