#pragma once
// Reading a bucket entry's value as a session record, and writing it back.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/date_time.hpp"

namespace vellgard {

// One JSON text (surrounding whitespace allowed); nullopt when the bytes are not JSON text.
std::optional<nlohmann::json> parse_session_value(std::string_view bytes);

// The record with "atime" set to the given time, as compact JSON with members sorted by name.
std::string rewrite_record(nlohmann::json record, Instant atime);

}  // namespace vellgard
