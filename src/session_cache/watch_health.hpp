#pragma once
// Whether the bucket's watch can vouch for the cache: pure, with the time and the connection's
// facts passed in. The watch is healthy from its start while every message arrives in order (no
// gap in the consumer's sequence), something (a message or an idle heartbeat) arrives within the
// window, the connection stays up without reconnecting, and the stream's leader has answered a
// probe sent within the window, the watch having delivered everything the probe before it
// reported. The last keeps a consumer fed by a replica cut off from the leader (which goes on
// sending heartbeats) from vouching for what it cannot see. Any doubt holds until the watch is
// started again.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/outcomes.hpp"

namespace vellgard {

// Why the cache was emptied.
enum class CacheReset {
    Gap,           // a message out of the consumer's sequence, or a heartbeat telling of one missed
    Silence,       // nothing within the window: no message, no heartbeat
    Reconnect,     // the connection was lost or restored since the watch started
    ConsumerGone,  // the server reported the consumer deleted or the stream changed
    SlowConsumer,  // the client dropped messages of the watch
    LeaderChange,  // the stream has another leader
    LeaderSilent,  // the stream's leader has not answered within the window
    Lagging,       // the watch has not delivered what the leader had stored a probe earlier
};

// Its metric label; a switch without a default, as in common/outcomes.hpp.
constexpr std::string_view label_of(CacheReset reset) {
    switch (reset) {
        case CacheReset::Gap: return "gap";
        case CacheReset::Silence: return "silence";
        case CacheReset::Reconnect: return "reconnect";
        case CacheReset::ConsumerGone: return "consumer_gone";
        case CacheReset::SlowConsumer: return "slow_consumer";
        case CacheReset::LeaderChange: return "leader_change";
        case CacheReset::LeaderSilent: return "leader_silent";
        case CacheReset::Lagging: return "lagging";
    }
    return {};
}

inline constexpr auto kCacheResets = labelled_rows<CacheReset>();

class WatchHealth {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds kDefaultWindow{2000};

    explicit WatchHealth(std::chrono::milliseconds window = kDefaultWindow) : window_(window) {}

    // A new consumer: its first message has consumer sequence 1. `reconnects` is the connection's
    // count of restorations now.
    void started(Clock::time_point now, std::uint64_t reconnects);
    // A change with its consumer and stream sequences; a gap is a doubt.
    void message(std::uint64_t consumer_sequence, std::uint64_t stream_sequence, Clock::time_point now);
    // The server made the consumer, starting after `stream_sequence`.
    void consumer_made(std::uint64_t stream_sequence);
    // The stream's leader answered a probe sent at `sent`: its last sequence then.
    void leader_answered(Clock::time_point sent, std::uint64_t last_sequence);
    // An idle heartbeat, with the last consumer sequence the server sent; one the watch has not
    // seen is a doubt.
    void heartbeat(std::uint64_t last_consumer_sequence, Clock::time_point now);
    // Anything else the watch learns that it cannot vouch for.
    void doubt(CacheReset cause);

    // Nothing while the cache may be served from; else why not. A first failing check turns into a
    // doubt, so that it holds until the next start.
    std::optional<CacheReset> check(Clock::time_point now, bool connected, std::uint64_t reconnects);

    // The time of the last message or heartbeat (the start before the first).
    Clock::time_point last_activity() const { return last_activity_; }
    bool running() const { return started_ && !doubt_; }
    // Why the watch is not running: not started yet (Reconnect), or its doubt; nothing while it runs.
    std::optional<CacheReset> stopped_by() const {
        if (!started_) return CacheReset::Reconnect;
        return doubt_;
    }
    std::uint64_t delivered() const { return delivered_; }

private:
    std::chrono::milliseconds window_;
    bool started_ = false;
    std::optional<CacheReset> doubt_;
    std::uint64_t delivered_ = 0;  // the last consumer sequence seen
    std::uint64_t stream_delivered_ = 0;  // the last stream sequence the watch has covered
    struct Probe {
        Clock::time_point sent;
        std::uint64_t last_sequence = 0;
    };
    std::optional<Probe> newest_;  // the leader's answers since the start
    std::optional<Probe> previous_;
    Clock::time_point started_at_{};
    std::uint64_t reconnects_ = 0;
    Clock::time_point last_activity_{};
};

}  // namespace vellgard
