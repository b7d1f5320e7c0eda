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
        skip_space();
        if (at_ != end_) return std::nullopt;
        return value;
    }

private:
    void skip_space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool take(char c) {
        skip_space();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    bool read_value(json& out, std::size_t depth) {
        skip_space();
        if (at_ == end_) return false;
        switch (*at_) {
            case '{': return read_object(out, depth + 1);
            case '[': return read_array(out, depth + 1);
            case '"': {
                std::string_view text;
                if (!read_string(text)) return false;
                out = std::string(text);
                return true;
            }
            case 't': return read_word("true", out, json(true));
            case 'f': return read_word("false", out, json(false));
            case 'n': return read_word("null", out, json(nullptr));
            default: return read_integer(out);
        }
    }

    bool read_word(std::string_view word, json& out, json value) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        out = std::move(value);
        return true;
    }

    // The characters between the quotation marks, which need no decoding.
    bool read_string(std::string_view& text) {
        const char* const begin = ++at_;
        while (at_ != end_) {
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
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        if (negative) {
            out = -static_cast<std::int64_t>(value);
        } else {
            out = value;
        }
        return true;
    }

    bool read_array(json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = json::array();
        auto& elements = out.get_ref<json::array_t&>();
        if (take(']')) return true;
        do {
            if (!read_value(elements.emplace_back(), depth)) return false;
        } while (take(','));
        return take(']');
    }

    bool read_object(json& out, std::size_t depth) {
        if (depth > max_depth_) return false;
        ++at_;
        out = json::object();
        auto& members = out.get_ref<json::object_t&>();
        if (take('}')) return true;
        do {
            std::string_view name;
            if (!take('"')) return false;
            --at_;
            if (!read_string(name) || !take(':')) return false;
            const auto [member, added] = members.try_emplace(std::string(name));
            if (!added || !read_value(member->second, depth)) return false;
        } while (take(','));
        return take('}');
    }

    const char* at_;
    const char* const end_;
    const std::size_t max_depth_;
};

}  // namespace

std::optional<json> read_plain_json(std::string_view bytes, std::size_t max_depth) {
    return PlainReader(bytes, max_depth).document();
}

}  // namespace vellgard
