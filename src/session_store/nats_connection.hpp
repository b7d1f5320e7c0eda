#pragma once
// The process's one NATS connection: the nats.c connection and JetStream context, and the
// reply inbox that lets many requests share it without blocking any caller. Its socket is
// served by the io_context it was connected with.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nats/nats.h>

#include "session_store/nats_socket_driver.hpp"
#include "session_store/session_bucket.hpp"

namespace vellgard {

namespace detail {
struct ReplyInbox;
struct ReplyReader;
class RetiredMessages;
struct ConnectionEvents;
}

class NatsConnection {
public:
    // Gets the reply (borrowed, with an empty error) or an error text (with a null reply), exactly
    // once: on nats.c's delivery thread, on the time-out thread or on the caller's thread. It must not
    // block.
    using ReplyHandler = std::function<void(natsMsg* reply, std::string_view error)>;

    struct Header {
        const char* name;
        std::string value;
    };

    static constexpr std::chrono::milliseconds kRequestTimeout{5000};

    NatsConnection(const NatsConnection&) = delete;
    NatsConnection& operator=(const NatsConnection&) = delete;
    // Requests still waiting fail with "connection closed".
    ~NatsConnection();

    // Publishes `payload` on `subject` with a reply subject of our inbox; never waits for the network.
    void request(const std::string& subject, std::string_view payload, const std::optional<Header>& header,
                 ReplyHandler handler);

    natsConnection* native() const { return connection_; }
    jsCtx* jetstream() const { return jetstream_; }

    // Requests waiting for their reply.
    std::size_t pending() const;
    // Whether the connection is up now, and how often it was restored since it was made.
    bool connected() const;
    std::uint64_t reconnects() const;
    // Messages done with that are not yet given back to nats.c.
    std::size_t held_messages() const;

private:
    friend std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const std::string& url,
                                                                                   boost::asio::io_context& io);
    friend std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const NatsSettings& settings,
                                                                                   boost::asio::io_context& io);
    NatsConnection() = default;

    natsConnection* connection_ = nullptr;
    jsCtx* jetstream_ = nullptr;
    natsSubscription* subscription_ = nullptr;
    detail::ConnectionEvents* events_ = nullptr;  // owned by nats.c's closed callback
    std::shared_ptr<NatsSocketDriver> driver_;
    std::shared_ptr<detail::ReplyInbox> inbox_;
    std::shared_ptr<detail::ReplyReader> reader_;
    std::shared_ptr<detail::RetiredMessages> retired_;
    std::thread timer_;
};

}  // namespace vellgard
