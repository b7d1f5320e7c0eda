#pragma once
// Instants and offset date-times shared by the configuration (add_to), the session record
// (RFC 3339 times) and the token (Unix seconds).
#include <chrono>
#include <compare>
#include <cstdint>

namespace vellgard {

// A point on the UTC time line: whole seconds since the Unix epoch and the nanoseconds
// after them. Seconds are 64-bit so every calendar date we accept fits, not just 1678-2262.
struct Instant {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0 .. 999'999'999

    friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// An instant as it was written, with its fixed offset from UTC (RFC 3339 text carries one).
struct OffsetDateTime {
    Instant instant;
    std::int32_t offset_seconds = 0;
};

// The years that calendar arithmetic represents (those of std::chrono::year).
inline constexpr int kMinYear = -32767;
inline constexpr int kMaxYear = 32767;

inline Instant to_instant(std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    std::int64_t s = ns / 1'000'000'000;
    std::int64_t r = ns % 1'000'000'000;
    if (r < 0) {
        r += 1'000'000'000;
        --s;
    }
    return Instant{s, static_cast<std::uint32_t>(r)};
}

// The clock the decision and the token read; tests substitute a fixed one.
struct Clock {
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

struct SystemClock final : Clock {
    Instant now() const override { return to_instant(std::chrono::system_clock::now()); }
};

}  // namespace vellgard
