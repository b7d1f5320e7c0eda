#pragma once
// The HTTP/1.1 listener and its connections: reads requests, routes "/" to the auth route,
// answers 404 and 405 itself, and writes each answer on the connection's own strand.
#include <chrono>
#include <cstddef>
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
// Bodies are not used; a larger one is answered 400.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;
// The most a connection's read buffer holds: a whole header section and some bytes beyond
// it. A chunk line or trailer section that does not fit is answered 400.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 8 * 1024;
// Descriptors kept free of client connections, for the NATS connection (two per connection
// while it reconnects) and whatever else the process opens.
inline constexpr std::size_t kDescriptorReserve = 64;

struct HttpLimits {
    // A request's header section must be complete this long after its first byte, its body
    // this long after the header section, and an answer written within as long again.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    // A connection with no request begun is closed after this long.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
    // Client connections open at once; 0: the soft descriptor limit less kDescriptorReserve.
    std::size_t max_connections = 0;
};

// Told what the server answers, for the metrics. Called on the connections' threads; every call
// must be cheap and must not block.
class HttpObserver {
public:
    virtual ~HttpObserver() = default;
    // Every answer of the auth route, also one that its client left before: the time is from the
    // request read to the answer handed to the socket.
    virtual void auth_answered(const Answer& answer, std::chrono::steady_clock::duration took) = 0;
    // Answers outside the auth route: 404, 405, and 400 or 431 to a bad request.
    virtual void other_answer(unsigned status) = 0;
};

// Takes the answer of the auth route. Returns false, and writes nothing, when the client has
// closed its connection while the route was pending.
using AnswerDone = std::function<bool(Answer)>;
// The route of method GET (and HEAD) on "/": given the request's Cookie header values, which
// stay valid only during the call, it calls `done` exactly once, on `executor`.
using AuthRoute = std::function<void(std::span<const std::string_view> cookie_headers,
                                     const boost::asio::any_io_executor& executor, AnswerDone done)>;

class HttpServer {
public:
    // The limits other than the defaults are for tests.
    HttpServer(boost::asio::io_context& io, AuthRoute route, HttpLimits limits = {},
               std::shared_ptr<HttpObserver> observer = nullptr);

    // Opens, binds (address reuse) and listens (backlog 1024). Returns the OS error on failure.
    boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts accepting; connections then live on the io_context's threads. While
    // max_connections are open, accepting pauses until one of them closes.
    void start();

    // Client connections whose socket is open.
    std::size_t open_connections() const;
    std::size_t max_connections() const;

    class Listener;

private:
    std::shared_ptr<Listener> listener_;
};

}  // namespace vellgard
