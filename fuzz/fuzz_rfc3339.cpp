// RFC 3339 reading, and the written form of every instant it yields reading back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "session_store/rfc3339.hpp"

namespace {

// 0000-01-01T00:00:00Z and 10000-01-01T00:00:00Z: the written form has four year digits in between.
constexpr std::int64_t kFirstFourDigitSecond = -62'167'219'200;
constexpr std::int64_t kFirstFiveDigitSecond = 253'402'300'800;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = vellgard::parse_rfc3339(text);
    if (!parsed) return 0;

    const vellgard::Instant instant = parsed->instant;
    FUZZ_CHECK(instant.nanos < 1'000'000'000);
    FUZZ_CHECK(parsed->offset_seconds > -86'400 && parsed->offset_seconds < 86'400);

    const std::string written = vellgard::format_atime(instant);
    if (instant.seconds >= kFirstFourDigitSecond && instant.seconds < kFirstFiveDigitSecond) {
        const auto again = vellgard::parse_rfc3339(written);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->instant == instant);
        FUZZ_CHECK(again->offset_seconds == 0);
        FUZZ_CHECK(vellgard::format_atime(again->instant) == written);
    }
    return 0;
}
