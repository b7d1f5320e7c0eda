#include "main/cookies.hpp"

#include <cstddef>
#include <cstdint>

#include "common/text.hpp"

namespace vellgard {

namespace {

// Hand-written: no library here reads Cookie headers with these exact rules, and the pairs that are
// not the wanted one must be passed over without allocating.

bool is_cookie_header_byte(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; }

// Yields the percent-decoded bytes of `text` one by one; an escape that is not "%" and two
// hexadecimal digits stays as it is.
class Decoder {
public:
    explicit Decoder(std::string_view text) : text_(text) {}

    bool next(unsigned char& byte) {
        if (pos_ >= text_.size()) return false;
        // Both digits must lie inside the text: "%41" has size 3 and gives 4 * 16 + 1 = 65, "A",
        // while a trailing "%4" stays literal.
        if (text_[pos_] == '%' && pos_ + 2 < text_.size()) {
            const int high = hex_value(text_[pos_ + 1]);
            const int low = hex_value(text_[pos_ + 2]);
            if (high >= 0 && low >= 0) {
                byte = static_cast<unsigned char>(high * 16 + low);
                pos_ += 3;
                return true;
            }
        }
        // A broken escape gives up only its "%"; the scan resumes at the next character, so "%%41"
        // yields "%A".
        byte = static_cast<unsigned char>(text_[pos_++]);
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool decodes_to(std::string_view encoded, std::string_view wanted) {
    Decoder decoder(encoded);
    std::size_t i = 0;
    unsigned char byte = 0;
    while (decoder.next(byte)) {
        if (i >= wanted.size() || static_cast<unsigned char>(wanted[i]) != byte) return false;
        ++i;
    }
    // Catches encoded text that ends early and matches only the start of the wanted name.
    return i == wanted.size();
}

// Incremental UTF-8 check with the rules of RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF.
class Utf8Checker {
public:
    // A lead byte sets how many continuation bytes must follow and the range of the first one. E2
    // 82 AC takes pending_ to 2, 1 and 0. After a false the checker is not reset, so callers stop
    // there.
    bool feed(unsigned char b) {
        if (pending_ == 0) {
            if (b < 0x80) return true;
            if (b >= 0xC2 && b <= 0xDF) {
                pending_ = 1;
            } else if (b >= 0xE0 && b <= 0xEF) {
                pending_ = 2;
                // E0 followed by less than A0 would be an overlong form, and ED followed by more
                // than 9F a surrogate.
                low_ = b == 0xE0 ? 0xA0 : 0x80;
                high_ = b == 0xED ? 0x9F : 0xBF;
                return true;
            } else if (b >= 0xF0 && b <= 0xF4) {
                pending_ = 3;
                // F0 90 starts at U+10000, the first code point that needs four bytes; F4 8F ends
                // at U+10FFFF.
                low_ = b == 0xF0 ? 0x90 : 0x80;
                high_ = b == 0xF4 ? 0x8F : 0xBF;
                return true;
            } else {
                return false;
            }
            low_ = 0x80;
            high_ = 0xBF;
            return true;
        }
        if (b < low_ || b > high_) return false;
        --pending_;
        // Only the first continuation byte has a narrowed range; later ones take the full one.
        low_ = 0x80;
        high_ = 0xBF;
        return true;
    }
    // False when the text stops inside a sequence, as after E2 82, though each byte was accepted.
    bool complete() const { return pending_ == 0; }

private:
    int pending_ = 0;
    // Inclusive bounds for the next continuation byte, read only while pending_ is above zero.
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

bool decodes_to_utf8(std::string_view encoded) {
    Decoder decoder(encoded);
    Utf8Checker checker;
    unsigned char byte = 0;
    while (decoder.next(byte)) {
        if (!checker.feed(byte)) return false;
    }
    return checker.complete();
}

bool is_utf8(std::string_view text) {
    Utf8Checker checker;
    for (const char c : text) {
        if (!checker.feed(static_cast<unsigned char>(c))) return false;
    }
    return checker.complete();
}

}  // namespace

std::optional<std::string> find_cookie(std::span<const std::string_view> cookie_headers,
                                       std::string_view name) {
    // A pair whose name decodes to `name` has a valid name exactly when `name` itself is UTF-8.
    if (name.empty() || !is_utf8(name)) return std::nullopt;

    std::optional<std::string_view> found;  // still encoded; decoded once at the end
    for (const std::string_view header : cookie_headers) {
        bool visible = true;
        for (const char c : header) {
            if (!is_cookie_header_byte(static_cast<unsigned char>(c))) {
                visible = false;
                break;
            }
        }
        if (!visible) continue;

        std::string_view rest = header;
        while (true) {
            const std::size_t end = rest.find(';');
            const std::string_view pair = rest.substr(0, end);
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos) {
                const std::string_view pair_name = trim_blanks(pair.substr(0, eq));
                const std::string_view pair_value = trim_blanks(pair.substr(eq + 1));
                if (!pair_name.empty() && decodes_to(pair_name, name) && decodes_to_utf8(pair_value)) {
                    found = pair_value;
                }
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
        }
    }
    if (!found) return std::nullopt;

    std::string value;
    value.reserve(found->size());
    Decoder decoder(*found);
    unsigned char byte = 0;
    while (decoder.next(byte)) value.push_back(static_cast<char>(byte));
    return value;
}

}  // namespace vellgard
