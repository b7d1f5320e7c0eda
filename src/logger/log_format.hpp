#pragma once
// The text of log records in each output format: pure functions from a record to its line.
#include <ctime>
#include <string>
#include <string_view>
#include <variant>

namespace vellgard::logging {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target of the service's own records.
inline constexpr std::string_view kServiceTarget = "vellgard";

// console: "2025-01-31 14:05:09 [INFO] [vellgard] - text" (the default);
// json: one object per line with the members time, level, target and message;
// journal: each line of the console form after its syslog priority ("<6>"), which journald
// reads as the level.
enum class Format { console, json, journal };

// The environment variable that chooses the format.
inline constexpr const char* kFormatVariable = "VELLGARD_LOG_FORMAT";

// The format a value of VELLGARD_LOG_FORMAT names (unset or empty: console), or the message
// that start-up reports.
std::variant<Format, std::string> parse_format(std::string_view value);

// When a record was made: the local calendar time (tm_gmtoff holds its offset from UTC) and
// the milliseconds within the second.
struct Stamp {
    std::tm local{};
    int millisecond = 0;
};

struct Record {
    Stamp stamp;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
};

// The line of one record, line end included.
std::string format_record(const Record& record, Format format);

// The configuration print in the given format, line end included: the console text as it is
// (every line prefixed with "<6>" for the journal), or for json one object whose member
// "config" holds config_json, itself a JSON object.
std::string format_config_print(const Stamp& stamp, std::string_view console_text, std::string_view config_json,
                                Format format);

// The text as a JSON string, quotes included; bytes that are not UTF-8 become U+FFFD.
std::string json_string(std::string_view text);

}  // namespace vellgard::logging
