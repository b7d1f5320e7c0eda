#pragma once
// The lines waiting for the log writer: bounded in bytes and in lines, first in first out. A line
// that does not fit is dropped and counted, so that logging never waits for the output.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace vellgard::logging {

class LineQueue {
public:
    LineQueue(std::size_t max_bytes, std::size_t max_lines) : max_bytes_(max_bytes), max_lines_(max_lines) {}

    // Queues the line, or drops and counts it when the queue is full; false when dropped.
    bool push(std::string line);

    // What the writer takes at once: the lines in their order, then how many were dropped since
    // the last batch (all of them after the lines of this batch were queued).
    struct Batch {
        std::vector<std::string> lines;
        std::uint64_t dropped = 0;
    };
    // Waits until there is something to take.
    Batch take();
    // Takes what there is, waiting for nothing.
    Batch take_now();
    // Marks the last batch taken as written; wait_written() waits for that.
    void written();
    // Waits until every line queued before the call is written, or until `timeout` passes;
    // false on time-out.
    bool wait_written(std::chrono::milliseconds timeout);

    // Lines dropped since the start.
    std::uint64_t dropped_total() const;

private:
    Batch take_locked();

    const std::size_t max_bytes_;
    const std::size_t max_lines_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_cv_;
    std::vector<std::string> lines_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_pending_ = 0;
    std::uint64_t dropped_total_ = 0;
    std::uint64_t queued_ = 0;   // lines queued since the start
    std::uint64_t taken_ = 0;    // lines taken since the start
    std::uint64_t written_ = 0;  // lines written since the start
};

}  // namespace vellgard::logging
