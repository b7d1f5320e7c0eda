#include "signing/token_cache.hpp"

#include <functional>

namespace vellgard {

TokenCache::TokenCache() : slots_(std::make_unique<Slot[]>(kSlots)) {}

TokenCache::Slot& TokenCache::slot(std::string_view input) const {
    return slots_[std::hash<std::string_view>{}(input) % kSlots];
}

bool TokenCache::find(std::string_view input, std::string& out) const {
    if (input.size() > kMaxInput) return false;
    Slot& s = slot(input);
    const std::lock_guard lock(s.mutex);
    if (s.input != input) return false;
    out += s.token;
    return true;
}

void TokenCache::store(std::string_view input, std::string_view token) {
    if (input.size() > kMaxInput) return;
    Slot& s = slot(input);
    const std::lock_guard lock(s.mutex);
    s.input.assign(input);
    s.token.assign(token);
}

}  // namespace vellgard
