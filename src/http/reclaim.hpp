#pragma once
// The rules of making room, apart from the sockets: which idle connection is closed first when
// the connection cap is reached, and how a read buffer grows within the memory budget.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vellgard {

// The rank of a connection that is not idle (a request in progress, or closing): never chosen.
inline constexpr std::int64_t kNotIdle = std::numeric_limits<std::int64_t>::max();

// The lowest rank is closed first: connections that never sent a byte before those that did,
// and among each the one idle longest. `since` is when the connection was accepted or when its
// last request ended.
constexpr std::int64_t idle_rank(bool used, std::chrono::steady_clock::time_point since) {
    const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
    // The steady clock counts from boot: nanoseconds stay below 2^62 for a century.
    return used ? at : at - (std::int64_t{1} << 62);
}

// The allowance of a read buffer that is full: doubled, up to the limit.
constexpr std::size_t next_allowance(std::size_t allowance, std::size_t limit) {
    return std::min(limit, std::max<std::size_t>(allowance * 2, 1));
}

}  // namespace vellgard
