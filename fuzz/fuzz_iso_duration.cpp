// ISO 8601 durations: reading any text, and adding what it reads (or raw parts) to fixed and fuzzed
// times. Input: the duration text, then optionally "\n" and bytes of a time and of raw parts.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/iso_duration.hpp"
#include "fuzz_check.hpp"

namespace {

using vellgard::Instant;
using vellgard::IsoDuration;
using vellgard::OffsetDateTime;

// Seconds of -32767-01-01T00:00:00Z and of 32767-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{vellgard::kMinYear} / 1 / 1}}
        .time_since_epoch()
        .count();
// The day count gives midnight at the start of 31 December; 86'399 seconds more reach 23:59:59 of
// that day.
constexpr std::int64_t kLastSecond =
    std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{vellgard::kMaxYear} / 12 / 31}}
        .time_since_epoch()
        .count() +
    86'399;

// Times tried with each duration, whatever the input: ordinary ones, a leap day, both ends of the
// year range and the integer extremes, where plain addition could overflow. The list is built once
// and handed out by reference, so the entry point copies it before adding a fuzzed time.
const std::vector<OffsetDateTime>& fixed_times() {
    static const std::vector<OffsetDateTime> times = {
        {{0, 0}, 0},
        {{1'714'559'400, 0}, 0},                  // 2024-05-01T10:30:00Z
        {{1'709'164'800, 500'000'000}, 19'800},   // 2024-02-29 at +05:30, a leap day
        {{253'402'300'799, 999'999'999}, 0},      // 9999-12-31T23:59:59.999999999Z
        {{kLastSecond, 999'999'999}, -3'600},     // the last representable second
        {{kFirstSecond, 0}, 3'600},               // the first representable second
        {{INT64_MAX, 999'999'999}, 86'399},
        {{INT64_MIN, 0}, -86'399},
    };
    return times;
}

// Reads a T at p and moves p on. When fewer than sizeof(T) bytes are left, they fill the front of
// the value and the rest stays zero, so short input still gives a defined value. memcpy also
// spares the read from alignment rules.
template <typename T>
T take(const std::uint8_t*& p, const std::uint8_t* end) {
    T value{};
    const std::size_t n = std::min<std::size_t>(sizeof value, static_cast<std::size_t>(end - p));
    std::memcpy(&value, p, n);
    p += n;
    return value;
}

// No result is an accepted answer. A result must keep the offset, have nanoseconds below one
// second, and have a local time (UTC seconds plus offset) inside the year range.
void check_add(const IsoDuration& duration, const OffsetDateTime& time) {
    const auto result = vellgard::add_to(duration, time);
    if (!result) return;
    FUZZ_CHECK(result->offset_seconds == time.offset_seconds);
    FUZZ_CHECK(result->instant.nanos < 1'000'000'000);
    const std::int64_t local = result->instant.seconds + result->offset_seconds;
    FUZZ_CHECK(local >= kFirstSecond && local <= kLastSecond);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    // Without a newline, find gives npos and substr takes the whole input as duration text.
    const std::string_view text = input.substr(0, newline);

    std::vector<IsoDuration> durations;
    const auto parsed = vellgard::parse_iso_duration(text);
    if (const auto* error = std::get_if<vellgard::DurationParseError>(&parsed)) {
        // The position may equal the size, which points just past the last character.
        FUZZ_CHECK(error->position <= text.size());
        FUZZ_CHECK(!vellgard::to_message(*error).empty());
    } else {
        durations.push_back(std::get<IsoDuration>(parsed));
    }

    std::vector<OffsetDateTime> times = fixed_times();
    if (newline != std::string_view::npos) {
        const std::uint8_t* p = data + newline + 1;
        const std::uint8_t* end = data + size;
        OffsetDateTime time;
        time.instant.seconds = take<std::int64_t>(p, end);
        time.instant.nanos = take<std::uint32_t>(p, end) % 1'000'000'000;
        // The remainder keeps the sign, so offsets fall between -86'399 and 86'399.
        time.offset_seconds = take<std::int32_t>(p, end) % 86'400;
        times.push_back(time);
        // Raw parts are taken only when all 24 bytes are there. Being plain bit patterns, they can
        // be NaN, infinite or negative.
        if (end - p >= static_cast<std::ptrdiff_t>(6 * sizeof(float))) {
            IsoDuration raw;
            for (float* part : {&raw.year, &raw.month, &raw.day, &raw.hour, &raw.minute, &raw.second}) {
                *part = take<float>(p, end);
            }
            durations.push_back(raw);
        }
    }

    // If the text failed to parse and no raw parts followed, durations is empty and nothing is
    // added.
    for (const IsoDuration& duration : durations) {
        for (const OffsetDateTime& time : times) check_add(duration, time);
    }
    return 0;
}
