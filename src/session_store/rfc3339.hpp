#pragma once
// RFC 3339 times as session records carry them.
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.hpp"

namespace vellgard {

// Any offset; "T", "t" or space between date and time; "Z", "z" or +hh:mm; nothing after.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text);

// The form this service writes: UTC, 0/3/6/9 fraction digits, offset "+00:00".
std::string format_atime(Instant instant);

}  // namespace vellgard
