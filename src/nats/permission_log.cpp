#include "nats/permission_log.hpp"

#include "nats/log_redaction.hpp"

namespace vellgard {

std::optional<std::string> PermissionLog::admit(std::string_view text, Clock::time_point now) {
    std::string line = redact_session_keys(text);
    std::lock_guard lock(mutex_);
    auto it = seen_.find(line);
    if (it == seen_.end()) {
        // Patterns are few (the service uses a handful of subjects); past the bound the oldest
        // report is forgotten rather than memory grown.
        if (seen_.size() >= kMaxPatterns) {
            auto oldest = seen_.begin();
            for (auto i = seen_.begin(); i != seen_.end(); ++i) {
                if (i->second.last < oldest->second.last) oldest = i;
            }
            seen_.erase(oldest);
        }
        seen_.emplace(line, Seen{now, 0});
        return line;
    }
    if (now - it->second.last < kInterval) {
        ++it->second.suppressed;
        return std::nullopt;
    }
    const std::uint64_t suppressed = it->second.suppressed;
    it->second = Seen{now, 0};
    if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more not reported)";
    return line;
}

}  // namespace vellgard
