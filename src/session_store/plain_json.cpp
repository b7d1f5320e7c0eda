/*
 * Parses simple JSON in one forward pass and gives up at the first byte that would need more work.
 * The read functions share the cursor `at_` and call each other recursively: a value opens an
 * object or array, whose elements are values again. A false from any of them travels straight up
 * to document(), which drops the half-built value. Nothing backs up or tries again, so after a
 * false the cursor and the output are of no further use.
 */
#include "session_store/plain_json.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace vellgard {

namespace {

using nlohmann::json;

// Hand-written: nlohmann's lexer spends a request's parse time on characters needing no decoding.
class PlainReader {
public:
    PlainReader(std::string_view bytes, std::size_t max_depth)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()), max_depth_(max_depth) {}

    std::optional<json> document() {
        json value;
        if (!read_value(value, 0)) return std::nullopt;
        // Whitespace may follow the value but nothing else, so "{} x" is refused.
        skip_space();
        if (at_ != end_) return std::nullopt;
        return value;
    }

private:
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // Whether the next token begins with `c`, which stays unread.
    bool at(char c) {
        // Whitespace is consumed even when the answer is false, which is harmless because it means
        // nothing between tokens.
        skip_space();
        return at_ != end_ && *at_ == c;
    }

    bool take(char c) {
        if (!at(c)) return false;
        ++at_;
        return true;
    }

    // Skips to the first character and makes sure there is one, so the functions called below may
    // read `*at_` without testing for the end.
    bool read_value(json& out, std::size_t depth) {
        skip_space();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': {
                // The container is put into `out` first and then filled in place, so nested values
                // are not copied upwards. In "[[1]]" the outer array has depth 1 and the inner one
                // depth 2.
                auto& members = (out = json::object()).get_ref<json::object_t&>();
                return read_elements('}', depth + 1, [&] { return read_member(members, depth + 1); });
            }
            case '[': {
                auto& elements = (out = json::array()).get_ref<json::array_t&>();
                // The new element's reference stays valid while it is read, since the array grows
                // again only after that.
                return read_elements(']', depth + 1, [&] { return read_value(elements.emplace_back(), depth + 1); });
            }
            case '"': {
                std::string_view text;
                if (!read_string(text)) return false;
                out = std::string(text);
                return true;
            }
            case 't': return read_word("true", out, json(true));
            case 'f': return read_word("false", out, json(false));
            case 'n': return read_word("null", out, json(nullptr));
            // Any other character ends up here too and is refused for having no digits.
            default: return read_integer(out);
        }
    }

    bool read_word(std::string_view word, json& out, json value) {
        // What follows the word is not checked here: in "truex" the caller finds "x" where a
        // comma, a bracket or the end has to be.
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    // The characters between the quotation marks, which need no decoding.
    bool read_string(std::string_view& text) {
        // Steps over the opening quotation mark without checking it, so callers must have seen it.
        const char* const begin = ++at_;
        while (at_ != end_) {
            // Plain char may be signed, and then the test for 0x80 and above would miss every
            // non-ASCII byte.
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                text = std::string_view(begin, static_cast<std::size_t>(at_ - begin));
                ++at_;
                return true;
            }
            if (c < 0x20 || c >= 0x80 || c == '\\') return false;
            ++at_;
        }
        return false;
    }

    // nlohmann keeps a negative integer signed and a positive one unsigned.
    bool read_integer(json& out) {
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        const char* const digits = at_;
        std::uint64_t value = 0;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') value = value * 10 + static_cast<unsigned>(*at_++ - '0');
        const auto count = at_ - digits;
        // Eighteen digits stay below 2^63, so the value fits either type and can be negated. A
        // longer run may wrap around in the loop, but its value is dropped here. "0" passes and
        // "007" does not.
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        // A fraction or exponent makes the number a floating-point one, which is left to the full
        // parser.
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        if (negative) {
            out = -static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }

    // The elements of an array or the members of an object, after its opening bracket, up to
    // and with `close`.
    template <typename ReadOne>
    bool read_elements(char close, std::size_t depth, ReadOne read_one) {
        // This limit also bounds the recursion, however deeply the input is nested.
        if (depth > max_depth_) return false;
        ++at_;
        // Only an empty container may close here; after a comma another element must follow, so
        // "[1,]" fails.
        if (take(close)) return true;
        do {
            if (!read_one()) return false;
        } while (take(','));
        return take(close);
    }

    bool read_member(json::object_t& members, std::size_t depth) {
        std::string_view name;
        if (!at('"') || !read_string(name) || !take(':')) return false;
        // A repeated name adds nothing and ends the reading, which leaves it to the full parser to
        // settle which value counts.
        const auto [member, added] = members.try_emplace(std::string(name));
        return added && read_value(member->second, depth);
    }

    const char* at_;
    const char* const end_;
    const std::size_t max_depth_;
};

}  // namespace

// The reader borrows `bytes` for this call only; the document it returns owns its strings.
std::optional<json> read_plain_json(std::string_view bytes, std::size_t max_depth) {
    return PlainReader(bytes, max_depth).document();
}

}  // namespace vellgard
