#include "logger/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "logger/line_queue.hpp"

namespace vellgard::logging {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<int> g_max_level{0};  // nothing passes until a logger is installed
std::atomic<Format> g_format{Format::console};
const Logger g_logger;

Stamp now() {
    const auto time = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    Stamp stamp;
    localtime_r(&seconds, &stamp.local);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    stamp.millisecond = static_cast<int>(((since_epoch % 1000) + 1000) % 1000);
    return stamp;
}

void write(const std::string& text) {
    // One fwrite under stdout's own lock keeps the line whole; a failed write is dropped.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Lines wait here for the writer thread, so that a slow or full standard output never holds the
// thread that logs.
constexpr std::size_t kQueueBytes = 4 * 1024 * 1024;
constexpr std::size_t kQueueLines = 1024;
// At exit the lines still queued get this long to be written: an output nobody reads must not
// keep the process from ending.
constexpr std::chrono::milliseconds kExitFlush{5000};

LineQueue& queue() {
    // Never destroyed: the detached writer may still wait on it while the process ends.
    static LineQueue* const lines = [] {
        auto* created = new LineQueue(kQueueBytes, kQueueLines);
        std::thread([created] {
            for (;;) {
                LineQueue::Batch batch = created->take();
                for (const auto& line : batch.lines) write(line);
                if (batch.dropped > 0) {
                    const std::string message = std::to_string(batch.dropped) + " log lines dropped";
                    write(format_record(Record{now(), Level::Warn, kServiceTarget, message},
                                        g_format.load(std::memory_order_relaxed)));
                }
                std::fflush(stdout);
                created->written();
            }
        }).detach();
        return created;
    }();
    return *lines;
}

}  // namespace

void Logger::log(Level level, std::string_view target, std::string_view message) const {
    // The time is read when the record is made, not when the writer gets to it.
    queue().push(format_record(Record{now(), level, target, message}, g_format.load(std::memory_order_relaxed)));
}

void Logger::flush() const { flush_output(); }

void flush_output() {
    if (g_installed.load(std::memory_order_relaxed)) queue().wait_written(kExitFlush);
    std::fflush(stdout);
}

std::uint64_t dropped_lines() { return g_installed.load(std::memory_order_relaxed) ? queue().dropped_total() : 0; }

void set_format(Format format) { g_format.store(format, std::memory_order_relaxed); }

void print_config(std::string_view console_text, std::string_view config_json) {
    flush_output();
    write(format_config_print(now(), console_text, config_json, g_format.load(std::memory_order_relaxed)));
    std::fflush(stdout);
}

bool set_logger() {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return false;
    queue();
    // Returning from main and std::exit write what is still queued.
    std::atexit([] { flush_output(); });
    return true;
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool enabled(Level level) {
    return g_installed.load(std::memory_order_relaxed) &&
           static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void log(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level)) return;
    g_logger.log(level, target, message);
}

}  // namespace vellgard::logging
