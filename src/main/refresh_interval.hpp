#pragma once
// How often a session's access time is written (VELLGARD_REFRESH_INTERVAL): pure, with the clock
// passed in.
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/date_time.hpp"
#include "common/environment.hpp"
#include "common/startup_error.hpp"
#include "config/config.hpp"
#include "config/iso_duration.hpp"

namespace vellgard {

inline constexpr const char* kRefreshIntervalVariable = "VELLGARD_REFRESH_INTERVAL";

// The interval from the variable, checked against the idle time-out at `now`: none when the
// variable is unset, empty or a zero duration (every accepted request refreshes). A value that
// does not parse, is negative, cannot be added to a time, or is not shorter than `idle_timeout`
// is an error naming the variable.
std::variant<std::optional<IsoDuration>, StartupError> read_refresh_interval(const Environment& env,
                                                                             const Auth& auth, Instant now);

// Whether a record whose "atime" is `last_access` is due for its refresh at `now`: its access
// time is older than the interval. A sum that cannot be formed leaves it due, as without an interval.
bool refresh_due(const IsoDuration& interval, const OffsetDateTime& last_access, Instant now);

// The same over an accepted record as the decision parsed it; a record whose "atime" does not
// read as a time is due.
bool refresh_due(const IsoDuration& interval, const nlohmann::json& record, Instant now);

}  // namespace vellgard
