/*
 * These tests pin how duration text is parsed and how the result is added to a time that carries a
 * UTC offset. The parser half runs two tables, one of accepted texts with the six fields they give
 * and one of rejected texts with the failing step and its position. The addition half builds times
 * with at(), gets most durations by parsing, calls add_to and reads the results back through
 * show() or as raw seconds and nanoseconds. Those helpers are themselves checked against a known
 * Unix time first, because the later calendar expectations rest on them.
 */
#include "config/iso_duration.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

namespace vellgard {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Bit-exact float comparison that also treats NaN as equal to NaN.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b)); }

// One accepted text and its six fields, in the order year, month, day, hour, minute, second. Weeks
// have no field of their own and arrive as days, so "P1.5W" expects 1.5 * 7 = 10.5 in the third
// place.
struct ParseOk {
    const char* text;
    IsoDuration expected;
};

TEST(ParseIsoDuration, ReadsEveryFormOfTheSyntax) {
    // The letter M depends on the T before it: "P1M" fills month and "PT1M" fills minute. A T with
    // nothing after it is accepted once a date part has been read, as in "P1DT", whereas a bare
    // "PT" is among the failures below. Signs, a missing digit on one side of the point, and
    // exponents are all part of a number.
    const ParseOk cases[] = {
        {"PT30M", {0, 0, 0, 0, 30, 0}},
        {"PT8H", {0, 0, 0, 8, 0, 0}},
        {"P1W", {0, 0, 7, 0, 0, 0}},
        {"P1.5W", {0, 0, 10.5f, 0, 0, 0}},
        {"PT1.5H", {0, 0, 0, 1.5f, 0, 0}},
        {"P1DT", {0, 0, 1, 0, 0, 0}},
        {"P-1D", {0, 0, -1, 0, 0, 0}},
        {"P-1M", {0, -1, 0, 0, 0, 0}},
        {"P1M", {0, 1, 0, 0, 0, 0}},
        {"PT1M", {0, 0, 0, 0, 1, 0}},
        {"P1Y2M3DT4H5M6S", {1, 2, 3, 4, 5, 6}},
        {"P2MT1S", {0, 2, 0, 0, 0, 1}},
        {"P0D", {0, 0, 0, 0, 0, 0}},
        {"PT0S", {0, 0, 0, 0, 0, 0}},
        {"P.5D", {0, 0, 0.5f, 0, 0, 0}},
        {"P1.D", {0, 0, 1, 0, 0, 0}},
        {"P+2D", {0, 0, 2, 0, 0, 0}},
        {"P-.25D", {0, 0, -0.25f, 0, 0, 0}},
        {"P1e2D", {0, 0, 100, 0, 0, 0}},
        {"P1E+2D", {0, 0, 100, 0, 0, 0}},
        {"PT2.5e-1S", {0, 0, 0, 0, 0, 0.25f}},
        {"P1e1W", {0, 0, 70, 0, 0, 0}},
        {"PT0.00001S", {0, 0, 0, 0, 0, 1e-5f}},
        {"PT16777217S", {0, 0, 0, 0, 0, 16777216.0f}},  // nearest float
        {"PT0.1S", {0, 0, 0, 0, 0, 0.1f}},
        {"P1e40D", {0, 0, kInf, 0, 0, 0}},  // beyond float range rounds to infinity
        {"P1e-50D", {0, 0, 0, 0, 0, 0}},
        {"PnanD", {0, 0, kNaN, 0, 0, 0}},
        {"PNaNYT1S", {kNaN, 0, 0, 0, 0, 1}},
        {"PTinfS", {0, 0, 0, 0, 0, kInf}},
        {"PTINFH", {0, 0, 0, kInf, 0, 0}},
        {"PInfW", {0, 0, kInf, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_iso_duration(c.text);
        // The streamed message is evaluated only when the assertion fails. That matters because
        // std::get for the error alternative would throw on a successful parse.
        ASSERT_TRUE(std::holds_alternative<IsoDuration>(parsed)) << to_message(std::get<DurationParseError>(parsed));
        const auto& d = std::get<IsoDuration>(parsed);
        // A plain equality check would reject the NaN rows and would let -0 pass for 0, so each
        // field goes through same().
        EXPECT_TRUE(same(d.year, c.expected.year)) << d.year;
        EXPECT_TRUE(same(d.month, c.expected.month)) << d.month;
        EXPECT_TRUE(same(d.day, c.expected.day)) << d.day;
        EXPECT_TRUE(same(d.hour, c.expected.hour)) << d.hour;
        EXPECT_TRUE(same(d.minute, c.expected.minute)) << d.minute;
        EXPECT_TRUE(same(d.second, c.expected.second)) << d.second;
    }
}

// One rejected text, the name of the step that gave up, and the zero-based offset it reports. In
// "P1Y2eM" the year takes up offsets 0 to 2, so the broken number "2e" is reported at 3, where it
// starts.
struct ParseFails {
    const char* text;
    const char* step;
    std::size_t position;
};

TEST(ParseIsoDuration, NamesTheFailedStepAndWhereParsingStopped) {
    // The rows fall into four groups. Tag means the leading capital P is absent; Verify means
    // nothing usable followed P or PT, so the offset is 1 or 2. Eof means at least one component
    // was read but text is left over, which is also how repeated or misordered units show up:
    // "P1M1Y" stops at 3. Float means an exponent has no digits. In "P1DT1D" the T is already
    // consumed, hence 4 and not 3.
    const ParseFails cases[] = {
        {"pt30m", "Tag", 0},
        {"", "Tag", 0},
        {" PT1M", "Tag", 0},
        {"T1M", "Tag", 0},
        {"P", "Verify", 1},
        {"PT", "Verify", 2},
        {"P1W2D", "Verify", 1},
        {"P1,5D", "Verify", 1},
        {"PT1,5H", "Verify", 2},
        {"P1", "Verify", 1},
        {"PT30", "Verify", 2},
        {"P-infD", "Verify", 1},      // the words take no sign
        {"PinfinityD", "Verify", 1},  // only "inf" is a number
        {"P1W ", "Verify", 1},        // the week form must end the text
        {"PX", "Verify", 1},
        {"PT30M ", "Eof", 5},
        {"P1D1D", "Eof", 3},
        {"P1M1Y", "Eof", 3},
        {"PT1M1H", "Eof", 4},
        {"P1DT1D", "Eof", 4},
        {"P1Y6S", "Eof", 3},
        {"P1D,5", "Eof", 3},
        {"P1Y1W", "Eof", 3},
        {"P1e", "Float", 1},
        {"P1eD", "Float", 1},
        {"P1eW", "Float", 1},
        {"PT5E+S", "Float", 2},
        {"P1Y2eM", "Float", 3},
        {"P1DT2e", "Float", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_iso_duration(c.text);
        // This has to stop the test on failure, since the std::get below throws if the text parsed
        // after all.
        ASSERT_TRUE(std::holds_alternative<DurationParseError>(parsed));
        const auto& e = std::get<DurationParseError>(parsed);
        EXPECT_EQ(e.step, c.step);
        EXPECT_EQ(e.position, c.position);
        EXPECT_EQ(e.text, c.text);
    }
}

// The message carries the full input, not just the unread rest, and keeps a trailing space inside
// the quotes. For "PT" the position equals the length of the text.
TEST(ParseIsoDuration, MessageQuotesTheWholeText) {
    const auto parsed = parse_iso_duration("PT");
    ASSERT_TRUE(std::holds_alternative<DurationParseError>(parsed));
    EXPECT_EQ(to_message(std::get<DurationParseError>(parsed)), "Parse error: Verify in \"PT\" at position 2");
    const auto trailing = parse_iso_duration("PT30M ");
    EXPECT_EQ(to_message(std::get<DurationParseError>(trailing)), "Parse error: Eof in \"PT30M \" at position 5");
}

// ---------------------------------------------------------------------------------------------

OffsetDateTime at(int y, unsigned mo, unsigned d, int h, int mi, int offset_minutes = 0) {
    using namespace std::chrono;
    // sys_days serves here only as a calendar calculator: the value is the wall-clock reading, and
    // it becomes a real UTC time once the offset is taken off in the next step.
    const auto local = sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
    // Local time is UTC plus offset, so the offset is subtracted. 23:30 on 2023-12-31 at -60
    // minutes becomes 00:30 on 2024-01-01 in UTC, which is what the year-boundary cases rely on.
    const auto utc = local - minutes{offset_minutes};
    // The parameter is in minutes but the record holds seconds, so -60 is stored as -3600.
    // Nanoseconds are always 0 here; a test that needs a fraction builds its Instant directly.
    return OffsetDateTime{Instant{duration_cast<seconds>(utc.time_since_epoch()).count(), 0}, offset_minutes * 60};
}

// The local reading of a time with its offset, as RFC 3339 text (nanoseconds when present).
std::string show(const OffsetDateTime& t) {
    using namespace std::chrono;
    const std::int64_t local = t.instant.seconds + t.offset_seconds;
    std::int64_t day_count = local / 86400;
    // Integer division truncates towards zero, so times before 1970 need one day less. For local =
    // -1 the quotient is 0; lowering it to -1 makes the rest 86399, which is 23:59:59 on the
    // previous day, where otherwise the rest would be negative.
    if (local % 86400 < 0) --day_count;
    const std::int64_t rest = local - day_count * 86400;
    const year_month_day ymd{sys_days{days{day_count}}};
    const int off = t.offset_seconds;
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(rest / 3600),
                  static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
    // The text is copied out here because the same buffer is overwritten for the fraction and
    // again for the offset.
    std::string out = buffer;
    if (t.instant.nanos != 0) {
        // Padding to nine digits keeps the place value: 5 ns must read ".000000005", not ".5".
        std::snprintf(buffer, sizeof buffer, ".%09u", t.instant.nanos);
        out += buffer;
    }
    // The sign is printed separately from the absolute values. With -1800 seconds the hour part is
    // 0 and would lose the minus; this way it reads "-00:30".
    std::snprintf(buffer, sizeof buffer, "%c%02d:%02d", off < 0 ? '-' : '+', std::abs(off) / 3600,
                  std::abs(off) / 60 % 60);
    return out + buffer;
}

// Parses a text that the test expects to be valid. A fatal assertion cannot be used in a function
// that returns a value, so a bad text is recorded as a failure and a value-initialised duration
// lets the caller go on.
IsoDuration duration(const char* text) {
    const auto parsed = parse_iso_duration(text);
    if (!std::holds_alternative<IsoDuration>(parsed)) ADD_FAILURE() << "does not parse: " << text;
    return std::holds_alternative<IsoDuration>(parsed) ? std::get<IsoDuration>(parsed) : IsoDuration{};
}

// The first check compares at() with an independent number. The second is a round trip across a
// year boundary, so it fails if at() and show() treat the sign of the offset differently.
TEST(AddTo, TestHelpersAgreeWithUnixSeconds) {
    EXPECT_EQ(at(2023, 1, 31, 12, 0).instant.seconds, 1675166400);
    EXPECT_EQ(show(at(2023, 12, 31, 23, 30, -60)), "2023-12-31T23:30:00-01:00");
}

struct AddCase {
    const char* duration;
    OffsetDateTime time;
    const char* expected;
};

// A month or year counts as the length in days of the one the local time lies in, with no clamping
// to a month's end. January 31 plus 31 days is March 3 in 2023, but March 2 in 2024 with its
// 29-day February. The rows also expect negative months and years to add nothing, while negative
// days and clock units do move the time back.
TEST(AddTo, ReadsCalendarLengthsAtTheTimesOwnOffset) {
    const AddCase cases[] = {
        {"P1M", at(2023, 1, 31, 12, 0), "2023-03-03T12:00:00+00:00"},
        {"P1M", at(2024, 1, 31, 12, 0), "2024-03-02T12:00:00+00:00"},
        {"P1Y", at(2024, 2, 29, 0, 0), "2025-03-01T00:00:00+00:00"},
        {"P1Y", at(2023, 3, 1, 0, 0), "2024-02-29T00:00:00+00:00"},  // the length of 2023
        // Twice the length of February, not February plus March.
        {"P2M", at(2023, 2, 10, 0, 0), "2023-04-07T00:00:00+00:00"},
        {"P1M", at(2023, 12, 15, 0, 0), "2024-01-15T00:00:00+00:00"},
        // 2023 at -01:00 although it is already 2024 in UTC: 365 days, not 366.
        {"P1Y", at(2023, 12, 31, 23, 30, -60), "2024-12-30T23:30:00-01:00"},
        // January at -01:00 (31 days) although it is February in UTC.
        {"P1M", at(2023, 1, 31, 23, 30, -60), "2023-03-03T23:30:00-01:00"},
        // March at +01:00 (31 days) although it is still February in UTC.
        {"P1M", at(2023, 3, 1, 0, 30, 60), "2023-04-01T00:30:00+01:00"},
        {"P-1M", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"P-1Y", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"P0D", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"PT0S", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"P-1D", at(2023, 3, 1, 6, 0, 120), "2023-02-28T06:00:00+02:00"},
        {"PT1.5H", at(2023, 1, 31, 12, 0), "2023-01-31T13:30:00+00:00"},
        {"PT90M", at(2023, 1, 31, 12, 0), "2023-01-31T13:30:00+00:00"},
        {"P1W", at(2023, 1, 31, 12, 0), "2023-02-07T12:00:00+00:00"},
        {"P1DT-24H", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"PnanY", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"PnanM", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},
        {"PnanDT1H", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00+00:00"},  // NaN sum: nothing at all
        {"PT0.5S", at(2023, 1, 31, 12, 0), "2023-01-31T12:00:00.500000000+00:00"},
        {"PT-0.5S", at(2023, 1, 31, 12, 0), "2023-01-31T11:59:59.500000000+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.duration) + " + " + show(c.time));
        const auto result = add_to(duration(c.duration), c.time);
        // Dereferencing an empty optional is undefined, so the test must stop here if no time came
        // back.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(show(*result), c.expected);
        // show() prints the offset only to the minute, so the exact seconds are compared
        // separately.
        EXPECT_EQ(result->offset_seconds, c.time.offset_seconds);
    }
}

// The expected values differ from what double arithmetic would give, so widening the intermediate
// type in add_to breaks this test. Results are compared as integers to keep the test's own
// rounding out of it.
TEST(AddTo, ComputesInSinglePrecision) {
    const OffsetDateTime start = at(2023, 1, 31, 12, 0);
    // 1.1f * 60 rounds to 66 in single precision: exactly 95,040 s (in double it would be 2 ms more).
    auto result = add_to(duration("P1.1D"), start);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->instant.seconds - start.instant.seconds, 95'040);
    EXPECT_EQ(result->instant.nanos, 0u);
    // The fraction 0.1f * 1e9 in single precision is 100,000,000 (a double would give 100,000,001).
    result = add_to(duration("PT0.1S"), start);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->instant.seconds, start.instant.seconds);
    EXPECT_EQ(result->instant.nanos, 100'000'000u);
    // Near one year the representable values are 2 s apart: 1.00000012 years of 2023 is
    // 31,536,003.76 s exactly but 31,536,004 s in single precision.
    result = add_to(duration("P1.0000001Y"), start);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->instant.seconds - start.instant.seconds, 31'536'004);
    EXPECT_EQ(result->instant.nanos, 0u);
    // Nanoseconds carry into seconds.
    const OffsetDateTime late{Instant{start.instant.seconds, 900'000'000}, 0};
    result = add_to(duration("PT0.5S"), late);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->instant.seconds, start.instant.seconds + 1);
    EXPECT_EQ(result->instant.nanos, 400'000'000u);
}

TEST(AddTo, ReportsSpansAndDatesThatCannotBeRepresented) {
    const OffsetDateTime start = at(2023, 1, 31, 12, 0);
    // Failures come from different stages: some spans are infinite or too large to hold, others
    // are valid spans that lead off the calendar. 40,000 years overshoots the year 32767, and
    // 20,000,000 days back is more than 54,000 years.
    const IsoDuration cases[] = {
        {0, 0, 0, 0, 0, kInf},
        {0, 0, 0, 0, 0, -kInf},
        {0, 0, kInf, 0, 0, 0},
        {kInf, 0, 0, 0, 0, 0},
        {0, kInf, 0, 0, 0, 0},
        {1e30f, 0, 0, 0, 0, 0},                      // finite, but the product overflows
        {0, 0, 0, 0, 0, 1e16f},                      // whole seconds beyond 9,223,372,036,854,775
        {0, 0, 0, 0, 0, -1e16f},
        {0, 0, 0, 0, 0, std::numeric_limits<float>::max()},
        {0, 0, 0, 0, 0, 9e15f},                      // a span, but far beyond the last date
        {40'000, 0, 0, 0, 0, 0},
        {0, 0, -20'000'000, 0, 0, 0},
        {0, 0, 1, kInf, -kInf, 0},                   // inf - inf is NaN: adds nothing, see below
    };
    // The bound leaves out the last row, which is expected to succeed and is checked after the
    // loop. A new failing row must therefore go before it.
    for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(add_to(cases[i], start).has_value());
    }
    // A NaN quantity is a zero span, even when it came from infinities.
    const auto nan_sum = add_to(cases[std::size(cases) - 1], start);
    ASSERT_TRUE(nan_sum);
    // The row also holds one whole day, yet the time stays put: the NaN takes over the entire sum,
    // not just the hour and minute parts.
    EXPECT_EQ(nan_sum->instant.seconds, start.instant.seconds);
}

// The calendar type covers the years -32767 to 32767. From 23:59:00 on the last day, 59 seconds
// reach 23:59:59 and still fit, while 60 would open the year 32768.
TEST(AddTo, StopsAtTheLastRepresentableYear) {
    const OffsetDateTime last = at(32767, 12, 31, 23, 59);
    EXPECT_TRUE(add_to(duration("PT59S"), last).has_value());
    EXPECT_FALSE(add_to(duration("PT60S"), last).has_value());
    // The same instant read at -01:00 is an hour earlier on the calendar: one more hour fits.
    const OffsetDateTime west{last.instant, -3600};
    // The result reads 23:59 locally although in UTC it is already past the last year, so the
    // limit applies to the local date.
    EXPECT_TRUE(add_to(duration("PT1H"), west).has_value());
    const OffsetDateTime first = at(-32767, 1, 1, 0, 0);
    EXPECT_TRUE(add_to(duration("P0D"), first).has_value());
    EXPECT_FALSE(add_to(duration("PT-1S"), first).has_value());
    // Times that are themselves beyond the calendar, up to the limits of the record.
    for (const std::int64_t seconds : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
        // Adding a positive offset to the largest seconds value, or a negative one to the
        // smallest, would overflow 64 bits. An empty result is expected for those just as for
        // offset 0, where only the calendar is exceeded.
        for (const std::int32_t offset : {-86'400, 0, 86'400}) {
            EXPECT_FALSE(add_to(duration("P1Y1M1DT1S"), OffsetDateTime{Instant{seconds, 999'999'999}, offset}));
        }
    }
}

}  // namespace
}  // namespace vellgard
