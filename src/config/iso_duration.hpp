#pragma once
// ISO 8601 durations as the configuration writes them, and adding one to a time.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/date_time.hpp"

namespace vellgard {

// Kept part by part and never normalised: 90 minutes stay 90 minutes.
struct IsoDuration {
    float year = 0.0f;
    float month = 0.0f;
    float day = 0.0f;
    float hour = 0.0f;
    float minute = 0.0f;
    float second = 0.0f;
};

struct DurationParseError {
    std::string text;       // the whole input
    std::size_t position;   // byte offset where parsing stopped
    std::string_view step;  // "Tag", "Verify", "Eof" or "Float"
};

// "Parse error: Verify in \"PT\" at position 2"
std::string to_message(const DurationParseError& error);

std::variant<IsoDuration, DurationParseError> parse_iso_duration(std::string_view text);

// The time plus the duration, at the time's own offset; nullopt when the span cannot be
// represented or the time or the result falls outside the years kMinYear..kMaxYear.
std::optional<OffsetDateTime> add_to(const IsoDuration& duration, const OffsetDateTime& time);

}  // namespace vellgard
