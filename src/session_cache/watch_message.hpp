#pragma once
// What one message of the bucket's watch (a push consumer's delivery subject) says: pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "session_store/session_bucket.hpp"

namespace vellgard {

// The delivery facts in a JetStream message's reply subject: "$JS.ACK.<stream>.<consumer>.
// <delivered>.<stream seq>.<consumer seq>.<time>.<pending>", or the form with domain and account
// hash before the stream ("$JS.ACK.<domain>.<hash>.<stream>...", 12 tokens or more).
struct DeliveryFacts {
    std::uint64_t stream_sequence = 0;
    std::uint64_t consumer_sequence = 0;
    std::int64_t time_ns = 0;  // when the stream stored it, nanoseconds since the Unix epoch
};
std::optional<DeliveryFacts> read_ack_subject(std::string_view reply);

// A change of a key, in the consumer's order.
struct WatchedChange {
    Entry entry;  // revision = stream sequence
    DeliveryFacts facts;
};
// An idle heartbeat; with a stalled consumer, the subject to answer.
struct WatchHeartbeat {
    std::uint64_t last_consumer_sequence = 0;
    std::string stalled_reply;
};
// A flow-control request: answered with an empty message to `reply`.
struct WatchFlowControl {
    std::string reply;
};
// Anything else: a status the watch cannot go on from (consumer deleted, ...), or a message
// that does not read.
struct WatchUnreadable {};

using WatchEvent = std::variant<WatchedChange, WatchHeartbeat, WatchFlowControl, WatchUnreadable>;

// The parts of a delivered message the watch reads.
struct WatchMessageParts {
    std::string_view subject;
    std::string_view reply;
    std::optional<std::string_view> status;  // "100", "409", ...
    std::string_view description;
    std::optional<std::string_view> last_consumer;  // Nats-Last-Consumer
    std::optional<std::string_view> stalled;        // Nats-Consumer-Stalled
    std::optional<std::string_view> operation;      // KV-Operation
    std::string_view data;
};

// `key_prefix` is "$KV.<bucket>.".
WatchEvent read_watch_message(const WatchMessageParts& parts, std::string_view key_prefix);

// The stream's leader's answer to the watch's probe ($JS.API.STREAM.INFO.<stream>): the stream's
// last sequence, and the leader's name when the stream is clustered (else empty); nothing for an
// error or an answer that does not read.
struct StreamState {
    std::uint64_t last_sequence = 0;
    std::string leader;
};
std::optional<StreamState> read_stream_info(std::string_view reply);

// The answer to the consumer's creation ($JS.API.CONSUMER.CREATE.<stream>): the stream sequence the
// consumer starts after (0 when it does not say), or nothing when the consumer was not made.
std::optional<std::uint64_t> read_consumer_created(std::string_view reply);

}  // namespace vellgard
