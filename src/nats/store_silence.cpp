#include "nats/store_silence.hpp"

#include <algorithm>

namespace vellgard {

LookupAdmission admit_lookup(SilenceWatch& watch, std::uint64_t token, bool probe_waiting) {
    if (!watch.silent) return LookupAdmission::Send;
    if (watch.probe && probe_waiting) return LookupAdmission::Refuse;
    watch.probe = token;
    return LookupAdmission::Probe;
}

bool hear(SilenceWatch& watch, SilenceClock::time_point now) {
    watch.last_heard = std::max(watch.last_heard, now);
    const bool ended = watch.silent;
    watch.silent = false;
    watch.probe.reset();
    return ended;
}

std::optional<SilenceClock::time_point> silence_begins(const SilenceWatch& watch,
                                                       std::optional<SilenceClock::time_point> oldest_waiting) {
    if (!oldest_waiting) return std::nullopt;
    return std::max(watch.last_heard, *oldest_waiting) + watch.window;
}

void fall_silent(SilenceWatch& watch) {
    watch.silent = true;
    watch.probe.reset();
}

}  // namespace vellgard
