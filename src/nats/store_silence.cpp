/*
 * Decides from the times it is given whether the store counts as silent, and what becomes of new
 * lookups meanwhile. fall_silent starts a silence, admit_lookup lets probes through it, and hear
 * ends it. Nothing here locks or reads a clock, so callers must serialise access to a watch.
 */
#include "nats/store_silence.hpp"

#include <algorithm>

namespace vellgard {

LookupAdmission admit_lookup(SilenceWatch& watch, std::uint64_t token, bool probe_waiting) {
    if (!watch.silent) return LookupAdmission::Send;
    if (watch.probe && probe_waiting) return LookupAdmission::Refuse;
    // Also replaces a probe that no longer waits.
    watch.probe = token;
    return LookupAdmission::Probe;
}

bool hear(SilenceWatch& watch, SilenceClock::time_point now, bool in_turn) {
    // The maximum keeps the time from moving back if replies are reported out of order.
    watch.last_heard = std::max(watch.last_heard, now);
    if (in_turn) watch.heard_in_turn = std::max(watch.heard_in_turn, now);
    const bool ended = watch.silent;
    watch.silent = false;
    watch.probe.reset();
    return ended;
}

SilenceClock::time_point window_ends(const SilenceWatch& watch, SilenceClock::time_point sent) {
    return std::max(watch.heard_in_turn, sent) + watch.window;
}

std::optional<SilenceClock::time_point> silence_begins(const SilenceWatch& watch,
                                                       std::optional<SilenceClock::time_point> oldest_waiting) {
    if (!oldest_waiting) return std::nullopt;
    return window_ends(watch, *oldest_waiting);
}

WindowVerdict judge_window(const SilenceWatch& watch, SilenceClock::time_point oldest_waiting,
                           SilenceClock::time_point now) {
    if (now < window_ends(watch, oldest_waiting)) return WindowVerdict::Waiting;
    // With a 1000 ms window, a lookup sent at 0 and an out-of-turn reply at 600, the verdict at
    // 1000 is LookupsUnanswered: only 400 ms have been quiet.
    return now - watch.last_heard >= watch.window ? WindowVerdict::Silent : WindowVerdict::LookupsUnanswered;
}

void fall_silent(SilenceWatch& watch) {
    watch.silent = true;
    watch.probe.reset();
}

}  // namespace vellgard
