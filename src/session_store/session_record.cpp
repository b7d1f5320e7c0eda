/*
 * Turns the bytes of a bucket entry into a JSON value and a JSON value back into bytes. Reading
 * tries read_plain_json first; when that yields nothing, prescan checks the nesting and NUL bytes
 * and nlohmann's parser decides. Writing goes through append_value, which walks the value
 * recursively and appends each piece to one output string. rewrite_record takes a parsed record,
 * sets "atime" and writes it out the same way.
 */
#include "session_store/session_record.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>

#include "session_store/plain_json.hpp"
#include "session_store/rfc3339.hpp"

namespace vellgard {

namespace {

using nlohmann::json;

// Nesting of arrays and objects within `limit`, counted without parsing. Also refuses NUL bytes,
// which JSON text never holds but which nlohmann's lexer takes for the end of input.
bool prescan(std::string_view bytes, std::size_t limit) {
    if (bytes.find('\0') != std::string_view::npos) return false;
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character too, so that an escaped quotation mark does not end
                // the string: in "a\"[" the bracket is still text and adds no depth.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Reached only with depth above zero, as a stray closing bracket would wrap the
            // unsigned count. Such text is left for json::parse to refuse.
            --depth;
        }
    }
    return true;
}

template <typename Int>
void append_integer(std::string& out, Int value) {
    // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot
    // run out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Hand-written layout: the digits come from std::to_chars (shortest round trip, which nlohmann's
// Grisu2 does not guarantee); plain notation with ".0" when integral, exponent form only for very
// large or small magnitudes.
void append_double(std::string& out, double value) {
    if (value != value || value - value != 0.0) {  // NaN or infinite: not representable in JSON
        out += "null";
        return;
    }
    char buf[40];
    // Scientific form yields the digits and the exponent separately: 1234.5 becomes 1.2345e+03,
    // hence digits 12345, exponent 3 and kk 4, which puts the point after 1234.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    std::size_t pos = 0;
    if (sci[pos] == '-') {
        out.push_back('-');
        ++pos;
    }
    char digits[20];
    int length = 0;
    for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
        if (sci[pos] != '.') digits[length++] = sci[pos];
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus, so a plus is stepped over together with the e.
    std::from_chars(sci.data() + pos + (sci[pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const std::string_view mantissa(digits, static_cast<std::size_t>(length));

    const int kk = exponent + 1;  // position of the decimal point after the first digit
    if (kk >= length && kk <= 16) {
        // 1500 has digits 15 and kk 4: two zeros are added, giving 1500.0. Zero has kk 1 and
        // becomes 0.0. With the limit of 16, 1e15 is still written out, while 1e16 takes the
        // exponent form.
        out += mantissa;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += mantissa.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += mantissa.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00015 has kk -3, so three zeros go between the point and 15. 0.00001 is still written
        // this way, 0.000001 becomes 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += mantissa;
    } else {
        out.push_back(mantissa[0]);
        if (length > 1) {
            out.push_back('.');
            out += mantissa.substr(1);
        }
        out.push_back('e');
        append_integer(out, kk - 1);
    }
}

void append_value(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            append_integer(out, value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            // Kept apart from the signed case, so that values above the int64 maximum keep their
            // digits.
            append_integer(out, value.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            append_double(out, value.get<double>());
            break;
        case json::value_t::string:
            append_json_string(out, value.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value) {
                if (!first) out.push_back(',');
                first = false;
                append_value(out, element);
            }
            out.push_back(']');
            break;
        }
        case json::value_t::object: {
            // The default object type is a std::map over std::string: members come in byte order.
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                append_json_string(out, name);
                out.push_back(':');
                append_value(out, member);
            }
            out.push_back('}');
            break;
        }
        case json::value_t::null:
        case json::value_t::binary:
        case json::value_t::discarded:
        default:
            out += "null";
            break;
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Through unsigned char, as UTF-8 bytes from 0x80 up would be negative where char is
        // signed and would be taken for control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Copies the unescaped run in one go: for a"b the run is a, then the escape follows, and b
        // is left for the append after the loop.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

std::string compact_json(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::optional<json> parse_session_value(std::string_view bytes) {
    try {
        // Nothing from this reader is not yet a refusal: the general parser below has the last
        // word.
        if (auto plain = read_plain_json(bytes, kMaxJsonDepth)) return plain;
        // Must precede json::parse, which is given no depth limit of its own.
        if (!prescan(bytes, kMaxJsonDepth)) return std::nullopt;
        json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) return std::nullopt;
        return value;
    } catch (...) {  // only memory exhaustion is left; still not a record we can use
        return std::nullopt;
    }
}

std::string rewrite_record(json record, Instant atime) {
    // A null record becomes an object with just "atime". Arrays, strings, numbers and booleans are
    // written back unchanged, since nlohmann's operator[] with a name throws on them.
    if (record.is_object() || record.is_null()) {
        record["atime"] = format_atime(atime);
    }
    return compact_json(record);
}

}  // namespace vellgard
