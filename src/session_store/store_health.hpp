#pragma once
// Whether lookups are failing: the last lookup that reached a verdict was refused, timed out or
// got an error answer (a stream leader unknown, a store gone silent). Any lookup the store
// answers with an entry or with none ends it. Read by the readiness check; written by every
// lookup's completion, cheaply (only a change is stored).
#include <atomic>
#include <chrono>
#include <cstdint>

#include "session_store/store_failure.hpp"

namespace vellgard {

// Pure: whether a lookup's failure says anything about the store (a refused key or our own
// connection's close does not).
bool tells_of_the_store(StoreFailure failure);

class StoreHealth {
public:
    using Clock = std::chrono::steady_clock;
    // Without a verdict this recent, the readiness check asks the store itself.
    static constexpr std::chrono::seconds kFreshVerdict{2};

    // A lookup ended at `now`: answered by the store (found or not), or failed with `failure`.
    void lookup_ended(StoreFailure failure, Clock::time_point now = Clock::now()) noexcept {
        if (failure != StoreFailure::None && !tells_of_the_store(failure)) return;
        const bool failing = failure != StoreFailure::None;
        if (failing_.load(std::memory_order_relaxed) != failing) failing_.store(failing, std::memory_order_relaxed);
        // In whole seconds, so that lookups under load store it once a second.
        const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        if (verdict_second_.load(std::memory_order_relaxed) != second) {
            verdict_second_.store(second, std::memory_order_relaxed);
        }
    }
    bool lookups_failing() const noexcept { return failing_.load(std::memory_order_relaxed); }
    // Whether the readiness check should ask the store: lookups failing, or no verdict lately.
    bool needs_probe(Clock::time_point now) const noexcept {
        if (lookups_failing()) return true;
        const std::int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        return second - verdict_second_.load(std::memory_order_relaxed) >= kFreshVerdict.count();
    }

    // One readiness probe at a time: true when this caller may start one.
    bool begin_probe() noexcept { return !probing_.exchange(true, std::memory_order_acq_rel); }
    void probe_ended() noexcept { probing_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> failing_{false};
    std::atomic<std::int64_t> verdict_second_{INT64_MIN / 2};
    std::atomic<bool> probing_{false};
};

}  // namespace vellgard
