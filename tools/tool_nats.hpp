#pragma once
// The tool's connection to NATS: one blocking connection for one command, the JetStream context,
// the bucket, and the few raw requests the tool makes on the bucket's stream. Every failure is
// thrown as a Failure naming the operation; a refusal for lack of permission is told apart.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nats/nats.h>

#include "session_store/nats_reply.hpp"
#include "nats/settings.hpp"
#include "nats/socket_driver.hpp"

namespace vellgard::tool {

inline constexpr const char* kBucket = "sessions";

// A failed command: its message for "error: ...".
struct Failure {
    std::string message;
};

class ToolNats {
public:
    ToolNats();
    ~ToolNats();
    ToolNats(const ToolNats&) = delete;
    ToolNats& operator=(const ToolNats&) = delete;

    void open(const NatsSettings& settings);

    // Throws a Failure for `operation` unless status is NATS_OK: "permission denied: ..." when the
    // server refused a subject to this user, otherwise the operation and nats.c's text.
    void check(natsStatus status, const std::string& operation) const;
    [[noreturn]] void fail(natsStatus status, const std::string& operation) const;

    natsConnection* connection() const { return connection_; }
    jsCtx* js() const { return js_; }
    // The bucket, opened on first use; a Failure saying how to create it when it is missing.
    kvStore* bucket();

    // The key's latest entry as the stream leader has it (the stream's get-message API, which a
    // follower never answers: a direct get may come from a follower that lags acknowledged writes).
    LookupResult read_through_leader(const std::string& id);
    // Publishes into the bucket's stream, `value` under the key or a delete marker when `erase`;
    // only over revision `expected` when it is not 0. The new revision, or 0 when `expected` was
    // not the latest any more.
    std::uint64_t publish(const std::string& id, const std::string& value, bool erase, std::uint64_t expected);

    // Every key holding a value, in the server's order.
    std::vector<std::string> keys();
    // The bucket's first entry at or after stream sequence `sequence`, with its key, as the
    // stream leader has it (a put, or a delete or purge marker); nothing past the last. One
    // request each: walking the stream holds one entry at a time, whatever the bucket's size.
    struct StreamEntry {
        std::string key;
        LookupResult latest;  // Found; entry.revision is the message's sequence
    };
    std::optional<StreamEntry> entry_from(std::uint64_t sequence);
    // The key's live value as any replica has it (direct get when allowed); nothing when absent.
    std::optional<std::string> value(const std::string& id);

    // The stream's configuration and state; the caller destroys it.
    jsStreamInfo* stream_info();

private:
public:
    struct Denial;

private:
    Denial* denial_ = nullptr;
    // The socket is read and written by one thread of the tool's own (nats/socket_driver.hpp),
    // not by nats.c's reader and flusher threads, which share a TLS connection's OpenSSL object.
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::thread io_thread_;
    std::shared_ptr<NatsSocketDriver> driver_;
    natsConnection* connection_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
};

// A live value: a put, not a delete or purge marker.
bool holds_value(const LookupResult& latest);

}  // namespace vellgard::tool
