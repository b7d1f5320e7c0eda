#pragma once
// A listening socket and its accept loop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/connection_cap.hpp"
#include "http/limits.hpp"
#include "http/route.hpp"

namespace vellgard {

class HttpConnection;
class HttpListener;

// Listening and client sockets of any stream family: TCP over IPv4 and IPv6, and Unix sockets.
using HttpProtocol = boost::asio::generic::stream_protocol;
using HttpSocket = HttpProtocol::socket;
using HttpEndpoint = HttpProtocol::endpoint;

// Removes the socket files that listeners of this process created and that are still theirs
// (a later process may have put its own at the path). Async-signal-safe.
void remove_socket_files() noexcept;

class HttpListener : public std::enable_shared_from_this<HttpListener> {
public:
    // Made shared: the connections hold their listener.
    static std::shared_ptr<HttpListener> make(boost::asio::io_context& io, std::shared_ptr<const HttpRoute> route,
                                              const HttpLimits& limits, std::shared_ptr<ConnectionCap> cap,
                                              std::shared_ptr<HttpObserver> observer = nullptr);

    // Opens, binds (address reuse) and listens (backlog 1024). Returns the OS error on failure.
    boost::system::error_code bind(const HttpEndpoint& endpoint);
    // The same on a Unix socket file made fresh at `path` (a socket file left there is replaced)
    // with mode 0660; stop() and remove_socket_files() remove it.
    boost::system::error_code bind_unix(const std::string& path);
    // Serves on a listening stream socket that the process was given (socket activation).
    boost::system::error_code adopt(int fd);
    // A TCP listener's address; an empty endpoint for a Unix socket.
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // "0.0.0.0:3000", "[::1]:3000" or "unix:/run/vellgard/auth.sock".
    std::string address_text() const;
    // Starts accepting; connections then live on the io_context's threads.
    void start();
    // Closes the listening socket and removes the socket file it made; open connections go on.
    void stop();
    // The stop of a process that finishes its work first: accepting ends (a listening socket
    // that bind() or bind_unix() opened is closed; one given to adopt() stays open, so that it
    // keeps the connections that arrive for the next one), every answer from now on carries
    // "Connection: close", connections between requests close, and a connection that has not
    // sent its first request, or not all of the request it is sending, has
    // kFirstRequestWhileWindingDown to send it.
    void wind_down();
    bool winding_down() const { return winding_down_.load(std::memory_order_acquire); }

    // Client connections of this listener whose socket is open.
    std::size_t open_connections() const { return open_.load(); }
    std::size_t max_connections() const { return cap_->max(); }
    // How often a new client found the cap (or this listener's own limit) reached.
    std::uint64_t cap_reached() const { return cap_reached_.load(); }

    // For the connections and the cap.
    const HttpRoute& route() const { return *route_; }
    const HttpLimits& limits() const { return limits_; }
    HttpObserver* observer() const { return observer_.get(); }
    ConnectionCap& cap() const { return *cap_; }
    // A connection's socket was closed: its slot is given back.
    void released();
    void resume();
    // Whether a client waits for room: connections that finish a request close.
    bool starved() const { return own_waiting_.load(std::memory_order_relaxed) || cap_->starved(); }

    struct Private;
    HttpListener(Private, boost::asio::io_context& io, std::shared_ptr<const HttpRoute> route, const HttpLimits& limits,
                 std::shared_ptr<ConnectionCap> cap, std::shared_ptr<HttpObserver> observer);

private:
    bool full() const;
    bool stopped(const boost::system::error_code& ec) const;
    void accept();
    void on_client_waiting(boost::system::error_code ec);
    void make_room();
    void note_cap_reached();
    void accepted(boost::system::error_code ec, HttpSocket socket);
    void retry_later(const std::string& why);
    boost::system::error_code listen_on(const HttpEndpoint& endpoint, const std::string* socket_file);

    boost::asio::io_context& io_;
    const std::shared_ptr<const HttpRoute> route_;
    const HttpLimits limits_;
    const std::shared_ptr<ConnectionCap> cap_;
    const std::shared_ptr<HttpObserver> observer_;
    std::atomic<std::size_t> open_{0};
    std::atomic<bool> own_waiting_{false};  // for a slot under the listener's own limit
    std::atomic<std::uint64_t> cap_reached_{0};
    std::atomic<std::int64_t> next_cap_log_{0};  // steady clock, in nanoseconds
    bool paused_ = false;  // on the acceptor's strand
    bool opened_here_ = false;  // by bind() or bind_unix(), not adopt()
    std::atomic<bool> winding_down_{false};
    boost::asio::basic_socket_acceptor<HttpProtocol> acceptor_;
    bool tcp_ = false;       // set before start()
    int socket_file_ = -1;  // the entry of the socket file it made, if any
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer room_timer_;  // until the oldest unfinished request may make room
};

}  // namespace vellgard
