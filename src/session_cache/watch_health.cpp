#include "session_cache/watch_health.hpp"

namespace vellgard {

void WatchHealth::started(Clock::time_point now, std::uint64_t reconnects) {
    started_ = true;
    doubt_.reset();
    delivered_ = 0;
    reconnects_ = reconnects;
    last_activity_ = now;
}

void WatchHealth::message(std::uint64_t consumer_sequence, Clock::time_point now) {
    if (!running()) return;
    if (consumer_sequence != delivered_ + 1) {
        doubt_ = CacheReset::Gap;
        return;
    }
    delivered_ = consumer_sequence;
    last_activity_ = now;
}

void WatchHealth::heartbeat(std::uint64_t last_consumer_sequence, Clock::time_point now) {
    if (!running()) return;
    if (last_consumer_sequence != delivered_) {
        doubt_ = CacheReset::Gap;
        return;
    }
    last_activity_ = now;
}

void WatchHealth::doubt(CacheReset cause) {
    if (started_ && !doubt_) doubt_ = cause;
}

std::optional<CacheReset> WatchHealth::check(Clock::time_point now, bool connected, std::uint64_t reconnects) {
    if (!started_) return CacheReset::Reconnect;
    if (doubt_) return doubt_;
    if (!connected || reconnects != reconnects_) {
        doubt_ = CacheReset::Reconnect;
    } else if (now - last_activity_ > window_) {
        doubt_ = CacheReset::Silence;
    }
    return doubt_;
}

}  // namespace vellgard
