#pragma once
// Drives a nats.c connection's socket from an Asio io_context, through nats.c's external event
// loop hooks, in place of its own reader thread: the socket is read and written by the threads
// that serve HTTP, on one strand.
//
// The strand is the one serialiser of the socket. nats.c 3.4 reads a connection's socket
// (natsConnection_ProcessReadEvent) without its connection lock and writes it
// (natsConnection_ProcessWriteEvent) under that lock, so a TLS connection's one OpenSSL object
// would be read and written at once by two threads (fixed upstream in nats.c PR #913, "Protect
// SSL_read/SSL_write with mutex"); both run here only as handlers of the strand, one at a time.
// Nothing else of the process writes the socket: with an event loop, nats.c's natsConn_bufferWrite
// and natsConn_bufferFlush only append to the connection's buffer and ask for a write event, under
// the connection lock, so a publish, subscribe or unsubscribe returns without touching the socket
// on the caller's thread, whatever the buffer holds (tests/nats/socket_driver_test.cpp). So do
// nats.c's own threads: its PING timer, and the reconnect thread, whose subscriptions and pending
// publishes go into the buffer once the new socket is attached here. The only reads and writes
// off the strand are those of a (re)connect's handshake (INFO, CONNECT, PING, PONG), on nats.c's
// connecting thread under the connection lock, before the new socket is attached.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <nats/nats.h>

namespace vellgard {

class NatsSocketDriver : public std::enable_shared_from_this<NatsSocketDriver> {
public:
    static std::shared_ptr<NatsSocketDriver> create(boost::asio::io_context& io);

    NatsSocketDriver(const NatsSocketDriver&) = delete;
    NatsSocketDriver& operator=(const NatsSocketDriver&) = delete;

    // Connections made from `options` use this driver, which must outlive them. Someone must run
    // the io_context for anything to arrive, blocking calls of nats.c included.
    natsStatus install(natsOptions* options);

    // Afterwards no handler calls into nats.c again. Waits for one that is
    // running to finish, unless called from inside it (it then stops at its next step).
    void stop();

private:
    explicit NatsSocketDriver(boost::asio::io_context& io);

    // nats.c's callbacks, all called under the connection's lock.
    static natsStatus on_attach(void** user_data, void* loop, natsConnection* nc, natsSock socket);
    static natsStatus on_read(void* user_data, bool add);
    static natsStatus on_write(void* user_data, bool add);
    static natsStatus on_detach(void* user_data);

    natsStatus attach(natsConnection* nc, natsSock socket);
    void detach();

    enum class Direction { Read, Write };

    // Handlers, on the strand.
    void ready(Direction direction, std::uint64_t generation, bool from_wait);
    void readable(std::uint64_t generation, bool from_wait);
    void writable(std::uint64_t generation, bool from_wait);

    // With the mutex held. A wait for readiness, or a handler run at once; one of each at a time.
    void arm_locked(Direction direction);
    void post_locked(Direction direction);
    void close_socket_locked();
    // Ends a handler's call into nats.c; false when the driver was stopped meanwhile.
    bool call_ended_locked();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;

    std::mutex mutex_;
    std::condition_variable idle_;
    // A duplicate of nats.c's descriptor: nats.c closes its own when the connection drops, and
    // the reactor must never be left holding a number that the next socket may reuse.
    std::optional<boost::asio::posix::stream_descriptor> socket_;
    natsConnection* nc_ = nullptr;
    std::uint64_t generation_ = 0;  // one per attached socket
    bool read_wanted_ = false;
    bool read_armed_ = false;
    bool read_posted_ = false;
    bool write_wanted_ = false;
    bool write_armed_ = false;
    bool write_posted_ = false;
    int write_spins_ = 0;
    bool stopped_ = false;
    int running_ = 0;  // handlers inside nats.c
};

}  // namespace vellgard
