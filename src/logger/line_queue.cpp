/*
 * Hands lines from the logging threads to a writer, with all state under one mutex. push() adds a
 * line and wakes the writer, take() or take_now() empties the queue, and written() then releases
 * wait_written(). written() marks everything taken so far, so a writer must finish one batch
 * before taking the next. The running counts keep written_ <= taken_ <= queued_.
 */
#include "logger/line_queue.hpp"

#include <chrono>

namespace vellgard::logging {

bool LineQueue::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= max_lines_ || bytes_ + line.size() > max_bytes_) {
            ++dropped_pending_;
            ++dropped_total_;
            return false;
        }
        bytes_ += line.size();
        lines_.push_back(std::move(line));
        ++queued_;
    }
    ready_.notify_one();
    return true;
}

LineQueue::Batch LineQueue::take_locked() {
    Batch batch;
    batch.lines.swap(lines_);
    bytes_ = 0;
    batch.dropped = dropped_pending_;
    dropped_pending_ = 0;
    taken_ = queued_;
    return batch;
}

LineQueue::Batch LineQueue::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !lines_.empty() || dropped_pending_ > 0; });
    return take_locked();
}

LineQueue::Batch LineQueue::take_now() {
    std::lock_guard lock(mutex_);
    return take_locked();
}

void LineQueue::written() {
    {
        std::lock_guard lock(mutex_);
        written_ = taken_;
    }
    written_cv_.notify_all();
}

bool LineQueue::wait_written(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Fixed at the call, so lines pushed during the wait do not prolong it.
    const std::uint64_t target = queued_;
    return written_cv_.wait_for(lock, timeout, [this, target] { return written_ >= target; });
}

std::uint64_t LineQueue::dropped_total() const {
    std::lock_guard lock(mutex_);
    return dropped_total_;
}

}  // namespace vellgard::logging
