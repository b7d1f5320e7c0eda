#include "main/refresh_memory.hpp"

namespace vellgard {

RefreshMemory::Start RefreshMemory::begin(std::string_view key, std::uint64_t revision) {
    const std::lock_guard lock(mutex_);
    if (const auto it = slots_.find(key); it != slots_.end()) {
        Slot& slot = it->second;
        if (slot.stored == 0) {
            if (revision <= slot.read) return Start::Skip;
            // A newer record than the one under way (whose write will lose its revision check):
            // its refresh goes ahead and is the one kept.
            slot.read = revision;
            return Start::Tracked;
        }
        if (revision < slot.stored) return Start::Skip;
        finished_.erase(slot.finished);
        slot.read = revision;
        slot.stored = 0;
        return Start::Tracked;
    }
    if (!make_room(key.size())) return Start::Untracked;
    slots_.emplace(std::string(key), Slot{revision, 0, finished_.end()});
    key_bytes_ += key.size();
    return Start::Tracked;
}

void RefreshMemory::end(std::string_view key, std::uint64_t read_revision, std::optional<std::uint64_t> stored) {
    const std::lock_guard lock(mutex_);
    const auto it = slots_.find(key);
    // A refresh begun from an older record was replaced by a newer one's: that one is kept.
    if (it == slots_.end() || it->second.stored != 0 || it->second.read != read_revision) return;
    if (!stored) {
        forget(it);
        return;
    }
    it->second.stored = *stored;
    it->second.finished = finished_.insert(finished_.end(), std::string_view(it->first));
}

bool RefreshMemory::make_room(std::size_t size) {
    if (size > max_key_bytes_) return false;
    while (slots_.size() >= max_keys_ || key_bytes_ + size > max_key_bytes_) {
        if (finished_.empty()) return false;
        forget(slots_.find(finished_.front()));
    }
    return true;
}

void RefreshMemory::forget(Slots::iterator slot) {
    if (slot->second.stored != 0) finished_.erase(slot->second.finished);
    key_bytes_ -= slot->first.size();
    slots_.erase(slot);
}

std::size_t RefreshMemory::keys() const {
    const std::lock_guard lock(mutex_);
    return slots_.size();
}

std::size_t RefreshMemory::key_bytes() const {
    const std::lock_guard lock(mutex_);
    return key_bytes_;
}

}  // namespace vellgard
