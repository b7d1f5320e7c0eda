/*
 * Converts between RFC 3339 text and an Instant, which holds UTC seconds since 1970 plus
 * nanoseconds counted forward from that second. Parsing reads fixed columns up to the seconds,
 * then a fraction of free length, then the offset, and moves on only while the shape matches; any
 * mismatch ends in nullopt. Clock and calendar ranges are judged once the whole text is consumed,
 * and only then are days and seconds added up. Formatting runs the same arithmetic backwards, in
 * UTC. Both sides leave the calendar to std::chrono.
 */
#include "session_store/rfc3339.hpp"

#include <chrono>
#include <cstdint>

namespace vellgard {

namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::sys_days;
using std::chrono::year;
using std::chrono::year_month_day;

constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`; false when any of them is not a digit.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
    // A text that ends early is refused here, so callers may pass a position beyond its end. On
    // every refusal `out` keeps its old value.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

// Hand-written: std::chrono::parse cannot express this exact grammar (fraction of any length,
// "t"/space separator, lower-case "z") and reports no position-exact refusal.
std::optional<OffsetDateTime> parse_rfc3339(std::string_view text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // Each successful read proves only that its own digits exist, so the size is checked again
    // before the separator behind them is looked at.
    if (!read_digits(text, 0, 4, y) || text.size() < 5 || text[4] != '-' ||
        !read_digits(text, 5, 2, mo) || text.size() < 8 || text[7] != '-' ||
        !read_digits(text, 8, 2, d)) {
        return std::nullopt;
    }
    if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
        return std::nullopt;
    }
    if (!read_digits(text, 11, 2, h) || text.size() < 14 || text[13] != ':' ||
        !read_digits(text, 14, 2, mi) || text.size() < 17 || text[16] != ':' ||
        !read_digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    std::size_t pos = 19;

    std::uint32_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const std::size_t first = pos;
        // Weight of the first fraction digit in nanoseconds: ".25" adds 2 * 100'000'000 and 5 *
        // 10'000'000, giving 250'000'000. After the ninth digit the division leaves 0.
        std::uint32_t scale = 100'000'000;
        while (pos < text.size() && is_digit(text[pos])) {
            // Digits past the ninth are read but carry no weight.
            nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        // A point must be followed by at least one digit.
        if (pos == first) return std::nullopt;
    }

    if (pos >= text.size()) return std::nullopt;
    std::int32_t offset = 0;
    const char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
        ++pos;
    } else if (zone == '+' || zone == '-') {
        int oh = 0, om = 0;
        if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !read_digits(text, pos + 4, 2, om)) {
            return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-01:30" gives -5400.
        offset = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;

    // Second 60 is a leap second: it is taken as the first second of the next minute.
    if (h > 23 || mi > 59 || s > 60) return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Refuses days such as 30 February before the date is turned into a day count.
    if (!date.ok()) return std::nullopt;

    const std::int64_t days = sys_days{date}.time_since_epoch().count();
    // Second 60 needs no special case: 23:59:60 adds up to 86'400, which is midnight of the next
    // day.
    const std::int64_t local = days * kSecondsPerDay + h * 3600 + mi * 60 + s;
    // Local time is UTC plus the offset, so the offset is subtracted: 01:00:00+01:00 on 1970-01-01
    // is 3600 - 3600 = 0.
    return OffsetDateTime{Instant{local - offset, nanos}, offset};
}

std::string format_atime(Instant instant) {
    std::int64_t days = instant.seconds / kSecondsPerDay;
    std::int64_t rest = instant.seconds % kSecondsPerDay;
    // Division truncates toward zero, so times before 1970 leave a negative rest. Second -1 gives
    // day 0 and rest -1, corrected to day -1 and rest 86'399, which is 1969-12-31T23:59:59.
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    const year_month_day date{sys_days{std::chrono::days{days}}};
    const int y = static_cast<int>(date.year());
    const unsigned mo = static_cast<unsigned>(date.month());
    const unsigned d = static_cast<unsigned>(date.day());
    const auto h = static_cast<unsigned>(rest / 3600);
    const auto mi = static_cast<unsigned>(rest / 60 % 60);
    const auto s = static_cast<unsigned>(rest % 60);

    std::string out;
    out.reserve(36);
    // Writes digits from the right and pads with zeros on the left. A value wider than `width`
    // would lose its leading digits, so callers choose a width that fits.
    auto put = [&out](unsigned value, int width) {
        char buf[10];
        for (int i = width - 1; i >= 0; --i) {
            buf[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        out.append(buf, static_cast<std::size_t>(width));
    };
    if (y < 0) out.push_back('-');
    const unsigned abs_year = static_cast<unsigned>(y < 0 ? -y : y);
    put(abs_year, abs_year > 9999 ? 5 : 4);
    out.push_back('-');
    put(mo, 2);
    out.push_back('-');
    put(d, 2);
    out.push_back('T');
    put(h, 2);
    out.push_back(':');
    put(mi, 2);
    out.push_back(':');
    put(s, 2);
    const std::uint32_t ns = instant.nanos;
    if (ns != 0) {
        out.push_back('.');
        // Takes the shortest of the three widths that loses nothing: 250'000'000 becomes ".250",
        // 120'000 becomes ".000120" and 1'500 becomes ".000001500".
        if (ns % 1'000'000 == 0) {
            put(ns / 1'000'000, 3);
        } else if (ns % 1'000 == 0) {
            put(ns / 1'000, 6);
        } else {
            put(ns, 9);
        }
    }
    out += "+00:00";
    return out;
}

}  // namespace vellgard
