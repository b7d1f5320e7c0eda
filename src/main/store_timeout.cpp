/*
 * Turns the store's two duration variables into whole milliseconds. Both readers go through
 * read_span, which parses the text, bounds it with store_timeout_span and words the report. The
 * time-out has to be read first: the silence window is compared with it, and
 * pending_answer_timeout is computed from it.
 */
#include "main/store_timeout.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

namespace vellgard {

std::optional<std::chrono::milliseconds> store_timeout_span(const IsoDuration& duration) {
    // Years and months have no fixed length in seconds, so even a small share of one is refused.
    if (duration.year != 0.0f || duration.month != 0.0f) return std::nullopt;
    const double seconds = double(duration.day) * 86400.0 + double(duration.hour) * 3600.0 +
                           double(duration.minute) * 60.0 + double(duration.second);
    // A NaN would pass both range comparisons below, as each is false for it, and reach the
    // integer cast.
    if (!std::isfinite(seconds)) return std::nullopt;
    // Rounded before the range check: 0.0004 s becomes 0 ms and is refused, 1.5 s becomes 1500 ms.
    const double milliseconds = std::round(seconds * 1000.0);
    if (milliseconds < 1.0 || milliseconds > double(kLongestStoreTimeout.count())) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(milliseconds));
}

namespace {

// The span a variable gives (none when it is unset), or the report of its bad value. A window
// must be shorter than the store's time-out `timeout` (none: the variable is no window).
std::variant<std::optional<std::chrono::milliseconds>, StartupError> read_span(
    const Environment& env, const char* variable, std::optional<std::chrono::milliseconds> timeout) {
    const auto value = env(variable);
    if (!value) return std::optional<std::chrono::milliseconds>{};
    const std::string invalid = "invalid " + std::string(variable) + " \"" + *value + "\"";
    const auto parsed = parse_iso_duration(*value);
    if (const auto* error = std::get_if<DurationParseError>(&parsed)) return StartupError{invalid, {to_message(*error)}};
    const auto span = store_timeout_span(std::get<IsoDuration>(parsed));
    if (!span) return StartupError{invalid, {"expected from 1 millisecond to 1 minute, without years or months"}};
    // Equal spans are refused too: with a time-out of 5000 ms, 4999 ms is the longest window.
    if (timeout && *span >= *timeout) {
        return StartupError{invalid, {"the window must be shorter than the store's time-out"}};
    }
    return span;
}

}  // namespace

std::variant<std::chrono::milliseconds, StartupError> read_store_timeout(const Environment& env) {
    auto read = read_span(env, kStoreTimeoutVariable, std::nullopt);
    if (auto* error = std::get_if<StartupError>(&read)) return std::move(*error);
    return std::get<std::optional<std::chrono::milliseconds>>(read).value_or(kDefaultRequestTimeout);
}

std::variant<std::optional<std::chrono::milliseconds>, StartupError> read_store_silence(
    const Environment& env, std::chrono::milliseconds timeout) {
    return read_span(env, kStoreSilenceVariable, timeout);
}

std::chrono::steady_clock::duration pending_answer_timeout(std::chrono::milliseconds store_timeout) {
    // A time-out of 3 s gives 10 s, since twice 3 is less; one of 30 s gives 60 s.
    return std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(10), 2 * store_timeout);
}

}  // namespace vellgard
