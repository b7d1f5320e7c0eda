/*
 * Copies a text while masking what follows the bucket in each $KV subject. The scan goes left to
 * right, copying up to the key, writing one star for it and resuming at the character that ended
 * it.
 */
#include "nats/log_redaction.hpp"

namespace vellgard {
namespace {

bool ends_subject(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'';
}

}  // namespace

std::string redact_session_keys(std::string_view text) {
    constexpr std::string_view kPrefix = "$KV.";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t found = text.find(kPrefix, pos);
        if (found == std::string_view::npos) break;
        // The bucket's name, then the dot before the key.
        std::size_t i = found + kPrefix.size();
        while (i < text.size() && text[i] != '.' && !ends_subject(text[i])) ++i;
        // No dot before the subject ended means no key: the text goes out unchanged, and pos still
        // moves past the prefix.
        if (i >= text.size() || text[i] != '.') {
            out.append(text.substr(pos, i - pos));
            pos = i;
            continue;
        }
        ++i;
        out.append(text.substr(pos, i - pos));
        std::size_t end = i;
        while (end < text.size() && !ends_subject(text[end])) ++end;
        if (end > i) out.push_back('*');
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace vellgard
