#include "signing/token_cache.hpp"

#include <functional>

namespace vellgard {

TokenCache::TokenCache() : sets_(std::make_unique<Set[]>(kSets)) {}

TokenCache::Set& TokenCache::set(std::string_view input) const {
    return sets_[std::hash<std::string_view>{}(input) % kSets];
}

bool TokenCache::find(std::string_view input, std::string& out) const {
    if (input.size() > kMaxInput) return false;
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

void TokenCache::store(std::string_view input, std::string_view token) {
    if (input.size() > kMaxInput) return;
    Set& s = set(input);
    const std::lock_guard lock(s.mutex);
    for (Entry& entry : s.entries) {
        if (entry.input == input) return;  // another thread signed it meanwhile
    }
    Entry& entry = s.entries[s.next];
    s.next = (s.next + 1) % kWays;
    entry.input.assign(input);
    entry.token.assign(token);
}

}  // namespace vellgard
