#pragma once
// Signed tokens kept for reuse: a token depends only on its signing input (header and claims,
// whose times change every second), so one input signed once serves every request of the same
// user within that second. A fixed table of small sets, each with its own lock: memory stays
// bounded whatever the number of users, and threads only meet when their inputs share a set.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellgard {

class TokenCache {
public:
    static constexpr std::size_t kSets = 2048;
    static constexpr std::size_t kWays = 2;  // entries per set: two users meeting in a set both stay
    // Longer inputs are not kept, so that each entry holds at most about twice this.
    static constexpr std::size_t kMaxInput = 768;

    TokenCache();

    // Appends the token kept for `input` to `out` and answers true, or answers false.
    bool find(std::string_view input, std::string& out) const;
    // Keeps `token` for `input`, in place of the older entry of its set.
    void store(std::string_view input, std::string_view token);

private:
    struct Entry {
        std::string input;
        std::string token;
    };
    struct Set {
        mutable std::mutex mutex;
        Entry entries[kWays];
        std::size_t next = 0;  // the entry to replace
    };
    Set& set(std::string_view input) const;

    std::unique_ptr<Set[]> sets_;
};

}  // namespace vellgard
