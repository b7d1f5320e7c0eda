/*
 * An input's hash picks the single set that may hold it, so find and store scan at most four
 * entries, both under that set's lock, and refuse the same inputs up front.
 */
#include "signing/token_cache.hpp"

#include <functional>

namespace vellgard {

TokenCache::TokenCache() : sets_(std::make_unique<Set[]>(kSets)) {}

TokenCache::Set& TokenCache::set(std::string_view input) const {
    return sets_[std::hash<std::string_view>{}(input) % kSets];
}

bool TokenCache::find(std::string_view input, std::string& out) const {
    if (input.empty() || input.size() > kMaxInput) return false;  // a free entry holds ""
    Set& s = set(input);
    const std::lock_guard lock(s.mutex);
    for (const Entry& entry : s.entries) {
        if (entry.input == input) {
            out += entry.token;
            return true;
        }
    }
    return false;
}

void TokenCache::store(std::string_view input, std::string_view token, std::int64_t second) {
    if (input.empty() || input.size() > kMaxInput) return;
    Set& s = set(input);
    const std::lock_guard lock(s.mutex);
    Entry* place = nullptr;
    for (Entry& entry : s.entries) {
        if (entry.input == input) return;  // another thread signed it meanwhile
        // With second 9 coming in and entries from 7, 5, 9 and 9, the one from 5 goes; a free
        // entry would go before it.
        if (entry.second != second && (place == nullptr || entry.second < place->second)) place = &entry;
    }
    if (place == nullptr) return;
    place->input.assign(input);
    place->token.assign(token);
    place->second = second;
}

}  // namespace vellgard
