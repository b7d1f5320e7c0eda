// The lines of each log format, from records with fixed times.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "logger/log_format.hpp"

namespace vellgard::logging {
namespace {

// Formats records with a fixed time and compares the whole text, newline included, for the
// console, journal and JSON formats; it also covers string escaping, the configuration print and
// the parsing of the format's name. The stamp built here is shared by the tests that need a time,
// so their lines differ only in milliseconds and offset. No clock or time zone of the machine is
// read, which keeps the expected texts constant.
Stamp stamp_at(int millisecond, long offset_seconds) {
    Stamp stamp;
    // A tm counts years from 1900 and, on the next line, months from 0, so these values print as
    // 2025-01.
    stamp.local.tm_year = 2025 - 1900;
    stamp.local.tm_mon = 0;
    stamp.local.tm_mday = 31;
    stamp.local.tm_hour = 14;
    stamp.local.tm_min = 5;
    stamp.local.tm_sec = 9;
    // Seconds east of UTC. The formatter prints it beside the local time and does not shift the
    // hour, which stays 14 in all expected lines.
    stamp.local.tm_gmtoff = offset_seconds;
    stamp.millisecond = millisecond;
    return stamp;
}

TEST(LogFormat, ConsoleLineIsTheSpecifiedOne) {
    // Milliseconds and offset are set to non-zero values to show that the console line leaves both
    // out.
    const Record record{stamp_at(999, 3600), Level::Info, kServiceTarget, "Connecting to NATS"};
    EXPECT_EQ(format_record(record, Format::console), "2025-01-31 14:05:09 [INFO] [vellgard] - Connecting to NATS\n");
}

TEST(LogFormat, JournalPrefixesTheConsoleLineWithTheSyslogPriority) {
    const struct {
        Level level;
        const char* line;
    } cases[] = {
        {Level::Error, "<3>2025-01-31 14:05:09 [ERROR] [nats] - m\n"},
        {Level::Warn, "<4>2025-01-31 14:05:09 [WARN] [nats] - m\n"},
        {Level::Info, "<6>2025-01-31 14:05:09 [INFO] [nats] - m\n"},
        {Level::Debug, "<7>2025-01-31 14:05:09 [DEBUG] [nats] - m\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_record(Record{stamp_at(0, 0), c.level, "nats", "m"}, Format::journal), c.line);
    }
    // A message of several lines: each is filed at the record's level.
    EXPECT_EQ(format_record(Record{stamp_at(0, 0), Level::Warn, "nats", "a\nb"}, Format::journal),
              "<4>2025-01-31 14:05:09 [WARN] [nats] - a\n<4>b\n");
}

TEST(LogFormat, JsonLineHasTimeWithMillisecondsAndOffset) {
    // The offset is split into hours and minutes under one sign: -(3 * 3600 + 30 * 60) is -12600
    // seconds and prints as -03:30. Milliseconds are padded to three digits, so 7 becomes .007.
    const struct {
        int millisecond;
        long offset;
        const char* time;
    } cases[] = {
        {0, 0, "2025-01-31T14:05:09.000+00:00"},
        {7, 3600, "2025-01-31T14:05:09.007+01:00"},
        {250, -(3 * 3600 + 30 * 60), "2025-01-31T14:05:09.250-03:30"},
        {999, 14 * 3600, "2025-01-31T14:05:09.999+14:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_record(Record{stamp_at(c.millisecond, c.offset), Level::Warn, "vellgard", "x"}, Format::json),
                  std::string("{\"time\":\"") + c.time +
                      "\",\"level\":\"WARN\",\"target\":\"vellgard\",\"message\":\"x\"}\n");
    }
}

TEST(LogFormat, JsonStringsEscapeWhatJsonNeedsAndReplaceBrokenUtf8) {
    // A broken sequence yields one U+FFFD (EF BF BD) for each of its bytes: the cut E2 82 gives
    // two, the surrogate ED A0 80 three. DEL passes unescaped, unlike the control characters below
    // 0x20. The row with a NUL gives its length through sizeof, since a plain literal would end at
    // the NUL, and "a\x80" "b" is split so that b is not read as another hex digit.
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"", "\"\""},
        {"plain text", "\"plain text\""},
        {"quote \" and backslash \\", "\"quote \\\" and backslash \\\\\""},
        {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
        {std::string("nul \0 bell \x07 esc \x1b del \x7f", sizeof "nul \0 bell \x07 esc \x1b del \x7f" - 1), "\"nul \\u0000 bell \\u0007 esc \\u001b del \x7f\""},
        {"utf-8: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"utf-8: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        // a lone continuation byte, a cut sequence, an overlong form, a surrogate, beyond U+10FFFF
        {"a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.json) << c.text;
}

// The caller passes both renderings and the format picks one. Journal puts the Info priority
// before each of the three console lines; JSON embeds its text as an object under "config", not as
// an escaped string.
TEST(LogFormat, ConfigurationPrintInEachFormat) {
    const std::string console = "Config {\n    a: 1,\n}";
    const std::string json = "{\"auth\":{}}";
    EXPECT_EQ(format_config_print(stamp_at(5, 0), console, json, Format::console), console + "\n");
    EXPECT_EQ(format_config_print(stamp_at(5, 0), console, json, Format::journal), "<6>Config {\n<6>    a: 1,\n<6>}\n");
    EXPECT_EQ(format_config_print(stamp_at(5, 0), console, json, Format::json),
              "{\"time\":\"2025-01-31T14:05:09.005+00:00\",\"level\":\"INFO\",\"target\":\"vellgard\","
              "\"message\":\"configuration\",\"config\":{\"auth\":{}}}\n");
}

TEST(LogFormat, ParsesTheVariable) {
    // The variant holds the format on success and the full error text otherwise. Names match
    // exactly, so "JSON" and "json " are errors, while an empty value selects the console.
    const struct {
        const char* value;
        std::variant<Format, std::string> expected;
    } cases[] = {
        {"", Format::console},
        {"console", Format::console},
        {"json", Format::json},
        {"journal", Format::journal},
        {"JSON", "invalid VELLGARD_LOG_FORMAT \"JSON\": expected console, json or journal"},
        {"json ", "invalid VELLGARD_LOG_FORMAT \"json \": expected console, json or journal"},
        {"syslog", "invalid VELLGARD_LOG_FORMAT \"syslog\": expected console, json or journal"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_format(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace vellgard::logging
