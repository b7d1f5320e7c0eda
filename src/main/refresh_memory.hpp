#pragma once
// Which sessions' refreshes are under way, or have just stored a newer revision: with the refresh
// interval on, an accepted request that read the same revision as a refresh under way, or an
// older one than a refresh stored, starts none. So one page's many checks of one session make one
// write. Bounded in keys and key bytes; beyond the bound a refresh is started untracked.
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/text.hpp"

namespace vellgard {

class RefreshMemory {
public:
    static constexpr std::size_t kDefaultMaxKeys = 65'536;
    static constexpr std::size_t kDefaultMaxKeyBytes = std::size_t{4} << 20;

    explicit RefreshMemory(std::size_t max_keys = kDefaultMaxKeys, std::size_t max_key_bytes = kDefaultMaxKeyBytes)
        : max_keys_(max_keys), max_key_bytes_(max_key_bytes) {}
    RefreshMemory(const RefreshMemory&) = delete;
    RefreshMemory& operator=(const RefreshMemory&) = delete;

    enum class Start {
        Tracked,    // start it; end() is owed once it has ended
        Untracked,  // start it; the memory is full, so nothing is kept of it
        Skip,       // another refresh covers it: start none
    };

    // For an accepted request that read `revision` of `key` and whose record is due.
    Start begin(std::string_view key, std::uint64_t revision);
    // The end of a Tracked refresh begun at `read_revision`: the revision it stored, or none
    // (lost its revision check, failed).
    void end(std::string_view key, std::uint64_t read_revision, std::optional<std::uint64_t> stored);

    std::size_t keys() const;
    std::size_t key_bytes() const;

private:
    struct Slot {
        std::uint64_t read = 0;    // the revision the refresh under way (or last ended) was begun from
        std::uint64_t stored = 0;  // 0 while under way; else the revision it stored
        std::list<std::string_view>::iterator finished;  // in finished_ once it has stored
    };
    using Slots = std::unordered_map<std::string, Slot, TextHash, std::equal_to<>>;

    // Makes room for a key of `size` bytes by forgetting the oldest stored refreshes; false when
    // refreshes under way fill the memory.
    bool make_room(std::size_t size);
    void forget(Slots::iterator slot);

    const std::size_t max_keys_;
    const std::size_t max_key_bytes_;
    mutable std::mutex mutex_;
    Slots slots_;
    std::list<std::string_view> finished_;  // keys of stored refreshes, oldest first; views of slots_' keys
    std::size_t key_bytes_ = 0;
};

}  // namespace vellgard
