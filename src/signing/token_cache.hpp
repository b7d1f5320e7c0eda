#pragma once
// Signed tokens kept for reuse: a token depends only on its signing input (header and claims,
// whose times change every second), so one input signed once serves every request of the same
// user within that second. A fixed table of small sets, each with its own lock: memory stays
// bounded whatever the number of users, and threads only meet when their inputs share a set.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vellgard {

class TokenCache {
public:
    static constexpr std::size_t kSets = 1024;
    static constexpr std::size_t kWays = 4;  // entries per set
    // Longer inputs are not kept, so that each entry holds at most about twice this.
    static constexpr std::size_t kMaxInput = 768;

    TokenCache();

    // Appends the token kept for `input` to `out` and answers true, or answers false.
    bool find(std::string_view input, std::string& out) const;
    // Keeps `token`, signed for `input` in the second `second`, in place of the entry of its set
    // from the oldest other second (a free entry first; a clock set back leaves none stuck). A
    // set whose entries all belong to this second keeps them: the users of a second come back
    // in turn, and replacing one of them each time would make every user of that set miss on
    // every request until the second ends.
    void store(std::string_view input, std::string_view token, std::int64_t second);

private:
    struct Entry {
        std::string input;
        std::string token;
        std::int64_t second = std::numeric_limits<std::int64_t>::min();  // the least: free
    };
    struct Set {
        mutable std::mutex mutex;
        Entry entries[kWays];
    };
    Set& set(std::string_view input) const;

    std::unique_ptr<Set[]> sets_;
};

}  // namespace vellgard
