#pragma once
// The latest entries of recently requested sessions, kept from the bucket's watch and from
// lookups (VELLGARD_SESSION_CACHE). Entries never move backwards: one is replaced only by an
// entry of a higher revision. Bounded in bytes: every byte it holds counts (keys, values and a
// fixed share per entry for the containers); the least recently used entries go first. Records
// larger than kMaxCachedValue are never kept. Thread-safe; every call takes one short lock.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text.hpp"
#include "session_store/session_bucket.hpp"

namespace vellgard {

class SessionCache {
public:
    static constexpr std::size_t kMaxCachedValue = 4096;
    // What each entry costs beyond its key and value: the list node, the map node and bucket,
    // the strings' headers and the allocator's rounding.
    static constexpr std::size_t kEntryOverhead = 192;

    // What the cache knows of a key: the latest entry, or that the key has none.
    struct Known {
        bool found = false;  // false: the key has no entry (never written, or gone from the stream)
        Entry entry;         // when found: a put, or a delete or purge marker
    };

    explicit SessionCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    // The key's entry when it is known; a use that keeps it from eviction. Otherwise nothing, and
    // the key is marked as looked up, so that a change the watch brings before the lookup's answer
    // is kept and the answer, older, is not. Returns the cache's generation either way, for
    // store_looked_up.
    std::optional<Known> find(std::string_view key, std::uint64_t& generation);

    // A lookup's answer for a key that find() marked in `generation`: kept unless the cache was
    // emptied since, the mark was evicted, or the cache holds the same or a newer revision.
    void store_looked_up(std::string_view key, const Known& known, std::uint64_t generation);

    // A change the watch delivered: replaces the key's entry, or its mark, when the change is
    // newer; keys nobody asked for are not kept. An oversized value removes the key.
    void apply_change(const Entry& change);

    // Empties the cache at once; answers of lookups begun before are not kept.
    void clear();

    std::size_t entries() const;
    std::size_t bytes() const;
    std::size_t max_bytes() const { return max_bytes_; }

private:
    struct Slot {
        std::string key;
        bool known = false;  // false: marked for a lookup, no answer yet
        Known value;
    };
    using Order = std::list<Slot>;  // most recently used first
    using Index = std::unordered_map<std::string_view, Order::iterator, TextHash, std::equal_to<>>;

    static std::size_t cost(const Slot& slot) {
        return kEntryOverhead + slot.key.size() + (slot.known && slot.value.found ? slot.value.entry.value.size() : 0);
    }
    // Whether `known` is newer than what `slot` holds.
    static bool newer(const Slot& slot, const Known& known);
    // Sets what a slot knows, keeping the byte count; then evicts down to the bound.
    void set(Order::iterator slot, const Known& known);
    void evict_to_bound();
    void remove(Order::iterator slot);

    const std::size_t max_bytes_;
    mutable std::mutex mutex_;
    Order order_;
    Index index_;
    std::size_t bytes_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace vellgard
