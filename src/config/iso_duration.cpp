// Hand-written reader: no library reads exactly this ISO 8601 subset with these error steps.
#include "config/iso_duration.hpp"

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <locale.h>

namespace vellgard {

namespace {

// The bounds test comes first, so callers may probe one past the end, as read_number does with j +
// 1 after a dot.
bool is_digit(std::string_view s, std::size_t i) {
    return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// ASCII-only case folding is applied to s alone, so the word passed in must already be lower case.
// i must not exceed s.size(), or the unsigned subtraction wraps and the length test passes.
bool has_word(std::string_view s, std::size_t i, std::string_view lower) {
    if (s.size() - i < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k) {
        char c = s[i + k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[k]) return false;
    }
    return true;
}

// Decimal text to the nearest float, independent of the process locale.
float to_float(std::string_view token) {
    // Created once and kept for the life of the process. Under a locale with a decimal comma,
    // plain strtof would stop at the dot and read "1.5" as 1.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtof needs a terminating NUL, which a string_view into the middle of the text does not
    // have.
    const std::string copy(token);
    if (c_locale != static_cast<locale_t>(nullptr)) return strtof_l(copy.c_str(), nullptr, c_locale);
    return std::strtof(copy.c_str(), nullptr);
}

// bad_exponent is kept apart from none because it ends the parse with a "Float" error, while none
// just means that an optional part is absent. Only ok sets value and end.
enum class NumberRead { none, ok, bad_exponent };

// A number at `at`: [+-](digits[.digits?] | .digits)([eE][+-]?digits)? or nan / inf in any case.
NumberRead read_number(std::string_view s, std::size_t at, float& value, std::size_t& end) {
    std::size_t j = at;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    bool mantissa = false;
    if (is_digit(s, j)) {
        while (is_digit(s, j)) ++j;
        if (j < s.size() && s[j] == '.') {
            ++j;
            while (is_digit(s, j)) ++j;
        }
        mantissa = true;
    } else if (j < s.size() && s[j] == '.' && is_digit(s, j + 1)) {
        ++j;
        while (is_digit(s, j)) ++j;
        mantissa = true;
    }
    if (!mantissa) {
        // The words are matched at the start, not after a sign, so "-inf" and "+nan" yield none.
        if (has_word(s, at, "nan")) {
            value = std::nanf("");
            end = at + 3;
            return NumberRead::ok;
        }
        if (has_word(s, at, "inf")) {
            value = HUGE_VALF;
            end = at + 3;
            return NumberRead::ok;
        }
        return NumberRead::none;
    }
    if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        // Once a mantissa is followed by e or E, digits are required: "1e" is an error rather than
        // the number 1 with "e" left over.
        if (!is_digit(s, k)) return NumberRead::bad_exponent;
        while (is_digit(s, k)) ++k;
        j = k;
    }
    value = to_float(s.substr(at, j - at));
    end = j;
    return NumberRead::ok;
}

// A whole span: seconds plus signed nanoseconds (|nanos| < 1e9), as one quantity turns into.
struct Span {
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};

constexpr std::int64_t kMaxSpanSeconds = 9'223'372'036'854'775;

// Splits by truncating toward zero, so both fields share the quantity's sign: -1.5 becomes -1 s
// and -500'000'000 ns. NaN counts as zero; infinity and oversized values give nullopt.
std::optional<Span> to_span(float quantity) {
    if (std::isnan(quantity)) return Span{};
    if (std::isinf(quantity)) return std::nullopt;
    const float whole = std::trunc(quantity);
    // Bound the float before converting it: an out-of-range float->int conversion is UB.
    if (std::fabs(whole) >= 1.0e16f) return std::nullopt;
    const auto seconds = static_cast<std::int64_t>(whole);
    if (seconds > kMaxSpanSeconds || seconds < -kMaxSpanSeconds) return std::nullopt;
    const float nanos = (quantity - whole) * 1'000'000'000.0f;
    return Span{seconds, static_cast<std::int64_t>(nanos)};
}

// Rounds toward negative infinity where plain division rounds toward zero. One second before the
// epoch is thus day -1, not day 0. b must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

constexpr std::int64_t kSecondsPerDay = 86'400;

constexpr std::int64_t kMinDay =
    std::chrono::sys_days{std::chrono::year{kMinYear} / std::chrono::January / 1}.time_since_epoch().count();
constexpr std::int64_t kMaxDay =
    std::chrono::sys_days{std::chrono::year{kMaxYear} / std::chrono::December / 31}.time_since_epoch().count();

// The calendar date of an instant read at an offset, when it lies in the years we represent.
std::optional<std::chrono::year_month_day> local_date(std::int64_t utc_seconds, std::int32_t offset) {
    std::int64_t local = 0;
    if (__builtin_add_overflow(utc_seconds, static_cast<std::int64_t>(offset), &local)) return std::nullopt;
    const std::int64_t day = floor_div(local, kSecondsPerDay);
    // The bounds apply to the local day, so an instant near either end can be accepted at one
    // offset and refused at another.
    if (day < kMinDay || day > kMaxDay) return std::nullopt;
    return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

}  // namespace

// The position is a zero-based offset into the text: "P" alone gives: Parse error: Verify in "P"
// at position 1.
std::string to_message(const DurationParseError& error) {
    return "Parse error: " + std::string(error.step) + " in \"" + error.text + "\" at position " +
           std::to_string(error.position);
}

std::variant<IsoDuration, DurationParseError> parse_iso_duration(std::string_view text) {
    const auto fail = [&](std::size_t position, std::string_view step) {
        return DurationParseError{std::string(text), position, step};
    };
    if (text.empty() || text[0] != 'P') return fail(0, "Tag");

    float value = 0.0f;
    std::size_t end = 0;

    // Week form: a number, "W", and nothing after it.
    switch (read_number(text, 1, value, end)) {
        case NumberRead::bad_exponent:
            return fail(1, "Float");
        case NumberRead::ok:
            // "P2W" becomes 14 days. "P2W1D" fails the length test and falls through to the parts,
            // where no designator matches W, so it ends as "Verify" at position 1.
            if (end + 1 == text.size() && text[end] == 'W') {
                IsoDuration weeks;
                weeks.day = value * 7.0f;
                return weeks;
            }
            break;
        case NumberRead::none:
            break;
    }

    IsoDuration result;
    std::size_t pos = 1;
    bool any = false;
    bool bad_exponent = false;
    std::size_t bad_at = 0;
    // An optional part: a number followed by its designator; absent parts consume nothing.
    const auto part = [&](char designator, float& target) {
        if (bad_exponent) return;
        switch (read_number(text, pos, value, end)) {
            case NumberRead::bad_exponent:
                bad_exponent = true;
                bad_at = pos;
                return;
            case NumberRead::ok:
                // On a designator mismatch pos stays put, so the next part reads the same number
                // again; this is how "P3D" passes over years and months.
                if (end < text.size() && text[end] == designator) {
                    target = value;
                    pos = end + 1;
                    any = true;
                }
                return;
            case NumberRead::none:
                return;
        }
    };
    // The call order fixes the order of the parts. "P1D1Y" stops after the D and reports "Eof" at
    // position 3. M means months here and minutes after the T.
    part('Y', result.year);
    part('M', result.month);
    part('D', result.day);
    if (!bad_exponent && pos < text.size() && text[pos] == 'T') {
        ++pos;
        part('H', result.hour);
        part('M', result.minute);
        part('S', result.second);
    }
    if (bad_exponent) return fail(bad_at, "Float");
    // Tested before the end check, so text without a single complete part reports "Verify" even
    // when characters remain.
    if (!any) return fail(pos, "Verify");
    if (pos != text.size()) return fail(pos, "Eof");
    return result;
}

// Turns years, months and the rest into spans, sums them and applies the total once. Gives nullopt
// when the start or the result lies outside the representable years, or a quantity is infinite or
// too large.
std::optional<OffsetDateTime> add_to(const IsoDuration& duration, const OffsetDateTime& time) {
    const auto date = local_date(time.instant.seconds, time.offset_seconds);
    if (!date) return std::nullopt;

    Span total;
    const auto add = [&total](float quantity) {
        const auto span = to_span(quantity);
        if (!span) return false;
        total.seconds += span->seconds;
        total.nanos += span->nanos;
        return true;
    };

    // Comparisons are false for NaN, so NaN years and months add nothing.
    if (duration.year > 0.0f) {
        // The start date's year sets the length for the whole count: two years from any day in
        // 2024 are 732 days.
        const std::int64_t days_in_year = date->year().is_leap() ? 366 : 365;
        const auto length = static_cast<float>(days_in_year * kSecondsPerDay);
        if (!add(duration.year * length)) return std::nullopt;
    }
    if (duration.month > 0.0f) {
        // Likewise the starting month's length, not a calendar step: one month from 31 January
        // 2023 is 31 days and lands on 3 March.
        const auto last = std::chrono::year_month_day_last{date->year(), std::chrono::month_day_last{date->month()}};
        const std::int64_t days_in_month = static_cast<unsigned>(last.day());
        const auto length = static_cast<float>(days_in_month * kSecondsPerDay);
        if (!add(duration.month * length)) return std::nullopt;
    }
    // Unlike years and months, these may be negative and move the time back. They are summed
    // before conversion, so a NaN in one makes the whole sum count as zero. Each float step
    // rounds, so regrouping can change the result.
    const float clock_part = ((duration.day * 60.0f * 60.0f * 24.0f + duration.hour * 60.0f * 60.0f) +
                              duration.minute * 60.0f) +
                             duration.second;
    if (!add(clock_part)) return std::nullopt;

    // Each part is bounded (|seconds| <= 9.2e15, |nanos| < 1e9), so the sums cannot overflow; the
    // time's own seconds can be anything, so that addition is checked.
    std::int64_t nanos = static_cast<std::int64_t>(time.instant.nanos) + total.nanos;
    std::int64_t seconds = 0;
    // Flooring carries or borrows whole seconds: 200'000'000 ns plus -500'000'000 ns is
    // -300'000'000, which takes one second and leaves 700'000'000.
    if (__builtin_add_overflow(time.instant.seconds, total.seconds + floor_div(nanos, 1'000'000'000), &seconds)) {
        return std::nullopt;
    }
    // Must follow the seconds sum, which needs the unreduced nanos; the result then fits Instant's
    // range of 0 to 999'999'999.
    nanos -= floor_div(nanos, 1'000'000'000) * 1'000'000'000;
    if (!local_date(seconds, time.offset_seconds)) return std::nullopt;
    return OffsetDateTime{Instant{seconds, static_cast<std::uint32_t>(nanos)}, time.offset_seconds};
}

}  // namespace vellgard
