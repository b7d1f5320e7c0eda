#pragma once
// Reading a bucket entry's value as a session record, and writing it back.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/date_time.hpp"

namespace vellgard {

// Deeper values are refused as not JSON text, so nothing that walks a record can exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;

// One JSON text (surrounding whitespace allowed); nullopt when the bytes are not JSON text.
std::optional<nlohmann::json> parse_session_value(std::string_view bytes);

// The record with "atime" set to the given time, as compact JSON with members sorted by name.
std::string rewrite_record(nlohmann::json record, Instant atime);

// Compact JSON: no whitespace, members in byte order of their names, only the required escapes,
// integers plain, doubles in their shortest round-trip form.
std::string compact_json(const nlohmann::json& value);

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters escaped,
// everything else as it is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vellgard
