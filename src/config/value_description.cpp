/*
 * Names YAML nodes for error messages and writes floating-point numbers in positional form. A
 * plain scalar is tried as null, boolean, integer and float in that order, and what fits none of
 * them is a string. The integer and float readers return a normalised text, but describe uses only
 * whether they succeeded, so its result gives a scalar's kind and length and not its content.
 */
#include "config/value_description.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace vellgard::config_yaml {

namespace {

// Takes the shortest scientific form and moves the decimal point, keeping a digit on both sides of
// it. `v` must be finite, since inf and nan have no exponent to split at. For example 90 is first
// 9e+01: digits "9", exponent 1, whole 2, so one zero is added and the result is "90.0".
template <typename T>
std::string fixed_text(T v) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific);
    std::string_view s(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string out;
    if (!s.empty() && s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exponent = 0;
    std::string_view exponent_text = s.substr(e + 1);
    // std::from_chars accepts a minus sign but no plus.
    if (!exponent_text.empty() && exponent_text[0] == '+') exponent_text.remove_prefix(1);
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (exponent < 0) {
        // 0.05 is first 5e-02, which puts one zero between "0." and the digit.
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out;
}

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

bool is_null_text(std::string_view v) { return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL"; }

// Leading zeros followed by digits are text, not a number.
bool digits_but_not_number(std::string_view v) {
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) v.remove_prefix(1);
    // A single "0" is a number and "007" is text; "0.5" and "0x1F" fail the digit test below and
    // are left to the number readers.
    if (v.size() <= 1 || v[0] != '0') return false;
    for (char c : v.substr(1)) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The whole text must be one number that fits T: "12ab" and an overflow both give nullopt.
template <typename T>
std::optional<T> whole_number(std::string_view v, int base) {
    if (v.empty()) return std::nullopt;
    T out{};
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return out;
}

// The unsigned readings come first so that values up to 2^64-1 fit; negative ones are read as
// signed 64-bit. 18446744073709551616 fits neither and gives nullopt, and describe then finds it
// to be a floating point.
std::optional<std::string> integer_text(std::string_view v) {
    std::string_view unsigned_part = v;
    if (!unsigned_part.empty() && unsigned_part[0] == '+') unsigned_part.remove_prefix(1);
    constexpr std::array<std::pair<std::string_view, int>, 3> prefixes{{{"0x", 16}, {"0o", 8}, {"0b", 2}}};
    for (const auto& [prefix, base] : prefixes) {
        if (unsigned_part.substr(0, 2) == prefix) {
            const std::string_view rest = unsigned_part.substr(2);
            if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) return std::nullopt;
            if (auto n = whole_number<std::uint64_t>(rest, base)) return std::to_string(*n);
        }
    }
    if (!unsigned_part.empty() && unsigned_part[0] != '+' && unsigned_part[0] != '-' && !digits_but_not_number(v)) {
        if (auto n = whole_number<std::uint64_t>(unsigned_part, 10)) return std::to_string(*n);
    }
    for (const auto& [prefix, base] : prefixes) {
        if (v.size() > 3 && v[0] == '-' && v.substr(1, 2) == prefix) {
            // The prefix is cut out from behind the sign: "-0x1f" becomes "-1f" in base 16, which
            // is -31.
            const std::string negative = std::string("-").append(v.substr(3));
            if (auto n = whole_number<std::int64_t>(negative, base)) return std::to_string(*n);
        }
    }
    if (digits_but_not_number(v)) return std::nullopt;
    if (auto n = whole_number<std::int64_t>(v, 10)) return std::to_string(*n);
    return std::nullopt;
}

std::optional<std::string> float_text(std::string_view v) {
    std::string_view unsigned_part = v;
    if (!unsigned_part.empty() && unsigned_part[0] == '+') {
        unsigned_part.remove_prefix(1);
        if (!unsigned_part.empty() && (unsigned_part[0] == '+' || unsigned_part[0] == '-')) return std::nullopt;
    }
    if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") return "inf";
    if (v == "-.inf" || v == "-.Inf" || v == "-.INF") return "-inf";
    if (v == ".nan" || v == ".NaN" || v == ".NAN") return "NaN";
    if (unsigned_part.empty()) return std::nullopt;
    double d = 0;
    const auto [end, ec] =
        std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), d, std::chars_format::general);
    // from_chars also reads "inf" and "nan" without the leading dot; the isfinite test leaves
    // those as strings. A number out of range, such as 1e999, is refused as well.
    if (ec != std::errc() || end != unsigned_part.data() + unsigned_part.size() || !std::isfinite(d)) {
        return std::nullopt;
    }
    return fixed_text(d);
}

}  // namespace

// An empty or null plain scalar stands for an empty mapping where a mapping is expected.
bool is_null_scalar(const Event& e) {
    // Quoted text is never null, so `auth: ""` is a string of 0 bytes and thus a wrong type.
    return e.kind == Kind::scalar && e.plain && (e.tag.empty() || e.tag == kNullTag) && is_null_text(e.value);
}

std::string describe(const Event& e) {
    switch (e.kind) {
        case Kind::sequence_start: return "sequence";
        case Kind::mapping_start: return "map";
        default: break;
    }
    // A scalar is named by its kind and length only: the file could be a key given by mistake.
    std::string kind = "string";
    // Quotes or the string tag make any content a string, even 42. The leading-zero test is
    // repeated before float_text because from_chars would take "007" for 7.
    if (e.plain && e.tag != kStrTag) {
        if (is_null_text(e.value)) return "unit value";
        if (e.value == "true" || e.value == "True" || e.value == "TRUE" || e.value == "false" || e.value == "False" ||
            e.value == "FALSE") {
            kind = "boolean";
        } else if (integer_text(e.value)) {
            kind = "integer";
        } else if (!digits_but_not_number(e.value) && float_text(e.value)) {
            kind = "floating point";
        }
    }
    return kind + " of " + std::to_string(e.value.size()) + (e.value.size() == 1 ? " byte" : " bytes");
}

// The explicit template argument selects the template above; a plain call would prefer this
// overload and recurse without end. float has its own overload because widening changes the
// shortest digits: 0.1f would print as 0.10000000149011612.
std::string fixed_text(double v) { return fixed_text<double>(v); }
std::string fixed_text(float v) { return fixed_text<float>(v); }

}  // namespace vellgard::config_yaml
