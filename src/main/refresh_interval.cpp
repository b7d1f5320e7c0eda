/*
 * Parses and bounds the refresh interval at start-up, then tells whether a record's access time
 * has outlived it. Durations are not compared with each other: each is added to a time, and the
 * resulting instants are compared. The start-up check adds both to the same `now`, so only the
 * durations decide the outcome.
 */
#include "main/refresh_interval.hpp"

#include "session_store/rfc3339.hpp"

namespace vellgard {

namespace {

// UTC at the offset zero: where start-up measures the interval against the idle time-out.
OffsetDateTime at_utc(Instant now) { return OffsetDateTime{now, 0}; }

}  // namespace

std::variant<std::optional<IsoDuration>, StartupError> read_refresh_interval(const Environment& env,
                                                                             const Auth& auth, Instant now) {
    const std::optional<std::string> value = env(kRefreshIntervalVariable);
    if (!value) return std::optional<IsoDuration>{};
    const std::string invalid = "invalid " + std::string(kRefreshIntervalVariable) + " \"" + *value + "\"";
    auto parsed = parse_iso_duration(*value);
    if (const auto* error = std::get_if<DurationParseError>(&parsed)) return StartupError{invalid, {to_message(*error)}};
    const IsoDuration& interval = std::get<IsoDuration>(parsed);
    const auto end = add_to(interval, at_utc(now));
    if (!end) return StartupError{invalid, {"the interval cannot be added to a time"}};
    if (end->instant < now) return StartupError{invalid, {"the interval is negative"}};
    if (end->instant == now) return std::optional<IsoDuration>{};
    const auto idle_end = add_to(auth.idle_timeout, at_utc(now));
    // Equal ends are refused too: with an idle time-out of PT30M, PT30M fails and PT29M passes.
    if (!idle_end || end->instant >= idle_end->instant)
        return StartupError{invalid, {"the interval must be shorter than auth.idle_timeout"}};
    return std::optional<IsoDuration>{interval};
}

bool refresh_due(const IsoDuration& interval, const OffsetDateTime& last_access, Instant now) {
    const auto end = add_to(interval, last_access);
    // The comparison is strict: with PT5M, a last access at 12:00:00 is not yet due at 12:05:00,
    // only after it.
    return !end || end->instant < now;
}

bool refresh_due(const IsoDuration& interval, const nlohmann::json& record, Instant now) {
    if (!record.is_object()) return true;
    const auto atime = record.find("atime");
    // The type is tested first because get_ref throws on a json value that is not a string.
    if (atime == record.end() || !atime->is_string()) return true;
    const auto last_access = parse_rfc3339(atime->get_ref<const std::string&>());
    return !last_access || refresh_due(interval, *last_access, now);
}

}  // namespace vellgard
