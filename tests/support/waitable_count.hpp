#pragma once
// A count that other threads raise and a test waits on (bounded).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vellgard::test {

class WaitableCount {
public:
    void add() {
        {
            const std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Whether the count reaches `count` within 10 s.
    bool reach(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= count; });
    }
    int now() {
        const std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace vellgard::test
