/*
 * Walks the text once and builds a new string, copying printable ASCII and well-formed UTF-8 and
 * writing what is left as escapes. The two helpers share the harder bytes: when printable_sequence
 * answers 0, a single byte goes to append_hex and the walk resumes at the next one.
 */
#include "printable_text.hpp"

#include <cstddef>

#include "common/text.hpp"

namespace vellgard::tool {

namespace {

void append_hex(std::string& out, unsigned char byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
}

// The length of the well-formed UTF-8 sequence at the start of `text` that is not a C1 control
// (U+0080-U+009F: C2 80 to C2 9F), or 0.
std::size_t printable_sequence(std::string_view text) {
    const std::size_t size = utf8_sequence(text);
    // U+009B is stored as C2 9B: the 0 makes the caller write \xc2, then meet 9B alone and write
    // \x9b.
    if (size == 2 && static_cast<unsigned char>(text[0]) == 0xc2 && static_cast<unsigned char>(text[1]) < 0xa0) return 0;
    return size;
}

}  // namespace

std::string printable_text(std::string_view text, Backslash backslash) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            // Doubled, a stored backslash followed by t prints as \\t and a real tab as \t.
            if (byte == '\\' && backslash == Backslash::Double) out.push_back('\\');
            out.push_back(static_cast<char>(byte));
            ++i;
        } else if (byte == '\t') {
            out += "\\t";
            ++i;
        } else if (byte == '\n') {
            out += "\\n";
            ++i;
        } else if (byte == '\r') {
            out += "\\r";
            ++i;
        } else if (const std::size_t size = byte >= 0x80 ? printable_sequence(text.substr(i)) : 0; size > 0) {
            out.append(text.substr(i, size));
            i += size;
        } else {
            append_hex(out, byte);
            ++i;
        }
    }
    return out;
}

}  // namespace vellgard::tool
