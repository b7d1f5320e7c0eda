#pragma once
// A listening socket and its accept loop, and the cap on client connections that all
// listeners of the process share.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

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

// The client connections of the listeners that share it: how many may be open at once, which
// of them are idle, and the bytes their read buffers hold beyond their allowance.
//
// A listener does not accept while the cap is reached; when a client is then waiting, an idle
// connection (one that never sent a byte first, then the one idle longest) is closed to make
// room, and while none is idle the next connection to finish its request closes. A closed
// connection wakes the listeners that wait. Two listeners that accept at the same moment may go
// one connection past the cap: well within the descriptors kept free.
//
// A read buffer that needs more than its allowance asks the memory budget; when that is spent,
// the oldest unfinished request holding some of it is answered 408 and closed to make room.
class ConnectionCap {
public:
    // 0: the soft descriptor limit less kDescriptorReserve (half the limit when it is that small).
    explicit ConnectionCap(std::size_t max = 0, std::size_t memory_budget = kRequestMemoryBudget);

    std::size_t max() const { return max_; }
    bool full() const;
    void take();
    void give_back();
    // Wakes `listener` once a slot is given back; until then, connections that finish a request
    // close.
    void wait(std::weak_ptr<HttpListener> listener);
    bool starved() const { return starved_.load(std::memory_order_relaxed); }

    // The open connections, for the choice of which one makes room.
    void enter(HttpConnection* connection);
    void leave(HttpConnection* connection);
    // The idle connection to close first, of `of` only unless null; null when none is idle.
    std::shared_ptr<HttpConnection> most_idle(const HttpListener* of = nullptr);
    // The open connections of one listener.
    std::vector<std::shared_ptr<HttpConnection>> connections_of(const HttpListener* of);
    // The connection whose unfinished request holds some of the budget and began first.
    std::shared_ptr<HttpConnection> oldest_unfinished();

    // The request memory budget.
    bool take_memory(std::size_t bytes);
    void give_back_memory(std::size_t bytes);
    std::size_t memory_held() const { return memory_held_.load(); }
    // Tells `connection` once some of the budget is given back, in the order they asked.
    void wait_memory(std::weak_ptr<HttpConnection> connection);

private:
    const std::size_t max_;
    const std::size_t memory_budget_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> starved_{false};
    std::atomic<std::size_t> memory_held_{0};
    std::atomic<bool> memory_waiting_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpListener>> waiting_;
    std::vector<HttpConnection*> connections_;
    std::deque<std::weak_ptr<HttpConnection>> memory_waiters_;
};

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
    // sent its first request has kFirstRequestWhileWindingDown to send it.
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
};

}  // namespace vellgard
