#pragma once
// Reports of the NATS server refusing a publish or subscribe for lack of permission. A missing
// permission fails every request that needs it, so the reports are thinned out: one line per
// subject pattern and interval, the session ids in the subjects masked.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vellgard {

class PermissionLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};
    static constexpr std::size_t kMaxPatterns = 64;

    // The line to log for the server's error `text` at `now` (session ids redacted), or nothing
    // when the same pattern was reported less than kInterval ago. Thread-safe.
    std::optional<std::string> admit(std::string_view text, Clock::time_point now);

private:
    struct Seen {
        Clock::time_point last;
        std::uint64_t suppressed = 0;
    };
    std::mutex mutex_;
    std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace vellgard
