#pragma once
// Waiting, bounded, for a condition that another thread or process brings about.
#include <chrono>
#include <thread>

namespace vellgard::test {

// Whether `condition` holds within `within`, looked at every 10 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vellgard::test
