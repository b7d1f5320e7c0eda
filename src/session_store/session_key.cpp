#include "session_store/session_key.hpp"

namespace vellgard {

bool is_valid_key(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    if (key.front() == '.' || key.back() == '.') return false;
    // An empty token makes a subject that no server serves: the request would only wait.
    if (key.find("..") != std::string_view::npos) return false;
    for (const char c : key) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '/' || c == '_' || c == '=' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vellgard
