#pragma once
// VELLGARD_STORE_TIMEOUT: how long a request on the session store waits for its reply.
#include <chrono>
#include <variant>

#include "common/startup_error.hpp"
#include "config/iso_duration.hpp"
#include "nats/settings.hpp"

namespace vellgard {

inline constexpr const char* kStoreTimeoutVariable = "VELLGARD_STORE_TIMEOUT";
inline constexpr const char* kStoreSilenceVariable = "VELLGARD_STORE_SILENCE";
inline constexpr std::chrono::milliseconds kLongestStoreTimeout = std::chrono::minutes(1);

// Pure: the span of a duration of days, hours, minutes and seconds, in whole milliseconds, from
// 1 ms to kLongestStoreTimeout; none for any other (years or months, zero, negative, too long).
std::optional<std::chrono::milliseconds> store_timeout_span(const IsoDuration& duration);

// Pure: the time-out the variable gives; kDefaultRequestTimeout when it is unset.
std::variant<std::chrono::milliseconds, StartupError> read_store_timeout(const Environment& env);

// Pure: the silence window the variable gives (none when unset: no watch for silence), which
// must be shorter than the store's time-out `timeout`.
std::variant<std::optional<std::chrono::milliseconds>, StartupError> read_store_silence(
    const Environment& env, std::chrono::milliseconds timeout);

// A request its lookup has not answered this long after it was read is answered as a store
// failure by the HTTP layer: twice the store's time-out, never less than the 10 seconds of the
// default.
std::chrono::steady_clock::duration pending_answer_timeout(std::chrono::milliseconds store_timeout);

}  // namespace vellgard
