/*
 * Collects the signs for and against the watch and turns them into one verdict in check().
 * Messages, heartbeats and leader's answers count only while the watch runs, and a doubt lasts
 * until started() wipes all of it. There is no lock here, so the caller must keep calls from
 * overlapping.
 */
#include "session_cache/watch_health.hpp"

namespace vellgard {

void WatchHealth::started(Clock::time_point now, std::uint64_t reconnects) {
    started_ = true;
    doubt_.reset();
    delivered_ = 0;
    stream_delivered_ = 0;
    newest_.reset();
    previous_.reset();
    reconnects_ = reconnects;
    last_activity_ = now;
    started_at_ = now;
}

void WatchHealth::consumer_made(std::uint64_t stream_sequence) {
    // Only ever raised: a message delivered before the creation's answer may already have gone
    // further.
    if (stream_sequence > stream_delivered_) stream_delivered_ = stream_sequence;
}

void WatchHealth::leader_answered(Clock::time_point sent, std::uint64_t last_sequence) {
    if (!running() || sent < started_at_) return;
    // An answer overtaken by that of a later probe is dropped, so previous_ is always the older of
    // the two.
    if (newest_ && sent <= newest_->sent) return;
    previous_ = newest_;
    newest_ = Probe{sent, last_sequence};
}

void WatchHealth::message(std::uint64_t consumer_sequence, std::uint64_t stream_sequence, Clock::time_point now) {
    if (!running()) return;
    // After 4 only 5 will do: both 6 and a second 4 are gaps.
    if (consumer_sequence != delivered_ + 1) {
        doubt_ = CacheReset::Gap;
        return;
    }
    delivered_ = consumer_sequence;
    if (stream_sequence > stream_delivered_) stream_delivered_ = stream_sequence;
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
    if (const auto stopped = stopped_by()) return stopped;
    if (!connected || reconnects != reconnects_) {
        doubt_ = CacheReset::Reconnect;
    } else if (now - last_activity_ > window_) {
        doubt_ = CacheReset::Silence;
    } else if (!newest_) {
        // No answer of the leader yet: not served from, and a doubt once the window has passed.
        if (now - started_at_ > window_) doubt_ = CacheReset::LeaderSilent;
        // Within the window this refuses without setting a doubt, so running() stays true and the
        // watch can still become healthy.
        return doubt_.value_or(CacheReset::LeaderSilent);
    } else if (now - newest_->sent > window_) {
        doubt_ = CacheReset::LeaderSilent;
    } else if (previous_ && stream_delivered_ < previous_->last_sequence) {
        doubt_ = CacheReset::Lagging;
    }
    return doubt_;
}

}  // namespace vellgard
