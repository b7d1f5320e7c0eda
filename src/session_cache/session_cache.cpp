/*
 * Keeps slots in a list ordered by use and finds them through an index of iterators into it.
 * find() leaves a mark for a key it does not know, and only a key with a slot can take a value
 * from store_looked_up() or apply_change(), whichever comes first. The private helpers that change
 * slots expect the mutex to be held, since list, index and byte count must change together.
 */
#include "session_cache/session_cache.hpp"

namespace vellgard {

namespace {

// An absent key counts as revision 0, so an answer of "no entry" can fill a mark but does not
// replace anything already known.
std::uint64_t revision_of(const SessionCache::Known& known) { return known.found ? known.entry.revision : 0; }

bool oversized(const SessionCache::Known& known) {
    return known.found && known.entry.value.size() > SessionCache::kMaxCachedValue;
}

}  // namespace

bool SessionCache::newer(const Slot& slot, const Known& known) {
    if (!slot.known) return true;
    return revision_of(known) > revision_of(slot.value);
}

std::optional<SessionCache::Known> SessionCache::find(std::string_view key, std::uint64_t& generation) {
    const std::lock_guard lock(mutex_);
    generation = generation_;
    if (const auto it = index_.find(key); it != index_.end()) {
        // Moves the node without copying it, so the iterator in the index stays valid.
        order_.splice(order_.begin(), order_, it->second);
        if (!it->second->known) return std::nullopt;
        Known known = it->second->value;
        if (known.found) known.entry.key = it->second->key;
        return known;
    }
    // The mark of a key longer than the whole bound is not kept: its answer is not either.
    Slot mark{std::string(key), false, {}};
    const std::size_t size = cost(mark);
    if (size > max_bytes_) return std::nullopt;
    order_.push_front(std::move(mark));
    // The index views the string inside the list node, so the node goes into the list first and
    // its key must not change afterwards.
    index_.emplace(std::string_view(order_.front().key), order_.begin());
    bytes_ += size;
    evict_to_bound();
    return std::nullopt;
}

void SessionCache::store_looked_up(std::string_view key, const Known& known, std::uint64_t generation) {
    const std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    const auto it = index_.find(key);
    if (it == index_.end() || !newer(*it->second, known)) return;
    if (oversized(known)) {
        remove(it->second);
        return;
    }
    set(it->second, known);
}

void SessionCache::apply_change(const Entry& change) {
    const std::lock_guard lock(mutex_);
    const auto it = index_.find(change.key);
    if (it == index_.end()) return;
    const Known known{true, change};
    if (!newer(*it->second, known)) return;
    // Kept no longer: its old value would be served in place of the change.
    if (oversized(known)) {
        remove(it->second);
        return;
    }
    set(it->second, known);
}

void SessionCache::clear() {
    Order gone;
    {
        const std::lock_guard lock(mutex_);
        ++generation_;
        index_.clear();
        gone.swap(order_);
        bytes_ = 0;
    }
    // The entries are freed outside the lock.
}

std::size_t SessionCache::entries() const {
    const std::lock_guard lock(mutex_);
    return index_.size();
}

std::size_t SessionCache::bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
}

void SessionCache::set(Order::iterator slot, const Known& known) {
    // The old cost comes off before the slot changes, as it depends on the value: a 10-byte key
    // costs 202 as a mark and 302 with a 100-byte value.
    bytes_ -= cost(*slot);
    slot->known = true;
    slot->value = known;
    // The key is the slot's own: the index refers to it.
    slot->value.entry.key.clear();
    bytes_ += cost(*slot);
    // This may remove the very slot just set when it is the least recently used, so the iterator
    // must not be used afterwards.
    evict_to_bound();
}

void SessionCache::evict_to_bound() {
    while (bytes_ > max_bytes_ && !order_.empty()) remove(std::prev(order_.end()));
}

void SessionCache::remove(Order::iterator slot) {
    bytes_ -= cost(*slot);
    // Erased from the index while the key it views still exists.
    index_.erase(std::string_view(slot->key));
    order_.erase(slot);
}

}  // namespace vellgard
