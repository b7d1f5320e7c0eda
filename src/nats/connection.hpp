#pragma once
// The process's one NATS connection: the nats.c connection and JetStream context, and the
// reply inbox that lets many requests share it without blocking any caller. Its socket is
// served by the io_context it was connected with.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <nats/nats.h>

#include "common/startup_error.hpp"
#include "nats/reply_inbox.hpp"
#include "nats/retired_messages.hpp"
#include "nats/settings.hpp"
#include "nats/socket_driver.hpp"

namespace vellgard {

struct ConnectionEvents;
struct ReplyReader;

// The service's reply subjects: a prefix of its own, so that the server can keep other users
// from reading its replies.
inline constexpr const char* kServiceInboxPrefix = "_INBOX.vellgard";

class NatsConnection {
public:
    using ReplyHandler = ReplyInbox::Handler;

    struct Header {
        const char* name;
        std::string value;
    };

    // A lookup is watched for the store's silence (nats/store_silence.hpp); a write is not.
    enum class RequestKind { Write, Lookup };

    NatsConnection(const NatsConnection&) = delete;
    NatsConnection& operator=(const NatsConnection&) = delete;
    // Requests still waiting fail with "connection closed". Must not run on a thread of nats.c's
    // (handlers only post, so no handle is ever dropped there).
    ~NatsConnection();

    // Publishes `payload` on `subject` with a reply subject of our inbox; never waits for the network.
    // A request too long for the server's protocol line fails at once with RequestFailure::TooLong.
    // A lookup while the store is silent fails at once (RequestFailure::StoreSilent) unless it goes
    // out as the probe.
    void request(const std::string& subject, std::string_view payload, const std::optional<Header>& header,
                 ReplyHandler handler, RequestKind kind = RequestKind::Write);

    // For a subscription of its own (the bucket's watch): subscribes, unsubscribes and publishes
    // without reply subject; never waits for the network.
    natsStatus subscribe(natsSubscription** subscription, const std::string& subject, natsMsgHandler handler,
                         void* closure);
    void unsubscribe(natsSubscription* subscription);
    natsStatus publish(const std::string& subject, std::string_view payload);

    natsConnection* native() const { return connection_; }
    jsCtx* jetstream() const { return jetstream_; }
    // The reply subjects' common start ("<inbox prefix>.<nuid>.").
    const std::string& inbox_prefix() const { return inbox_->prefix; }

    // Requests waiting for their reply.
    std::size_t pending() const;
    // Whether the store is silent now, for anyone to read.
    std::shared_ptr<const StoreSilence> silence() const;
    // Since when the connection has been lost (nothing while it is up), as its events tell.
    std::optional<std::chrono::steady_clock::time_point> down_since() const;
    // Whether the connection is up now, and how often it was restored since it was made.
    bool connected() const;
    std::uint64_t reconnects() const;
    // Messages done with that are not yet given back to nats.c.
    std::size_t held_messages() const;

private:
    friend std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const NatsSettings& settings,
                                                                                   boost::asio::io_context& io,
                                                                                   const char* inbox_prefix);
    NatsConnection() = default;

    natsConnection* connection_ = nullptr;
    jsCtx* jetstream_ = nullptr;
    natsSubscription* subscription_ = nullptr;
    std::shared_ptr<ConnectionEvents> events_;
    std::shared_ptr<NatsSocketDriver> driver_;
    std::shared_ptr<ReplyInbox> inbox_;
    std::shared_ptr<ReplyReader> reader_;  // nats.c holds a reference until the subscription completes
    std::shared_ptr<RetiredMessages> retired_;
    std::thread timer_;
};

// Connects once (5-second time-out; a refused NKey or credentials connect is tried again, see
// open_nats_connection) with reconnection without limit afterwards, and creates the JetStream
// context. Connection events are logged with the target "nats". The connection's socket is
// served by `io`, which must be running (from another thread) already and outlive the connection.
std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const NatsSettings& settings,
                                                                         boost::asio::io_context& io,
                                                                         const char* inbox_prefix = kServiceInboxPrefix);
// The same with the server at `url` and nothing else set.
std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const std::string& url,
                                                                         boost::asio::io_context& io);

}  // namespace vellgard
