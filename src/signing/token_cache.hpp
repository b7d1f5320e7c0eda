#pragma once
// Signed tokens kept for reuse: a token depends only on its signing input (header and claims,
// whose times change every second), so one input signed once serves every request of the same
// user within that second. A fixed table of slots, each with its own lock: memory stays bounded
// whatever the number of users, and threads only meet when their inputs share a slot.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellgard {

class TokenCache {
public:
    static constexpr std::size_t kSlots = 1024;
    // Longer inputs are not kept, so that each slot holds at most about twice this.
    static constexpr std::size_t kMaxInput = 768;

    TokenCache();

    // Appends the token kept for `input` to `out` and answers true, or answers false.
    bool find(std::string_view input, std::string& out) const;
    // Keeps `token` for `input`, replacing whatever its slot held.
    void store(std::string_view input, std::string_view token);

private:
    struct Slot {
        mutable std::mutex mutex;
        std::string input;
        std::string token;
    };
    Slot& slot(std::string_view input) const;

    std::unique_ptr<Slot[]> slots_;
};

}  // namespace vellgard
