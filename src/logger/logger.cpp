/*
 * Formats log records and prints them on standard output behind a process-wide gate. The free log
 * function asks enabled, which reads two atomics, and then hands passing records to the one shared
 * logger, which stamps, formats and writes them. Both set_logger and set_max_level must have run,
 * in either order, before a record gets through.
 */
#include "logger/logger.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

namespace vellgard::logging {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<int> g_max_level{0};  // nothing passes until a logger is installed
const Logger g_logger;

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    // Reached only by a value outside the five enumerators, such as one made by a cast.
    return "TRACE";
}

}  // namespace

std::string format_record(const std::tm& local_time, Level level, std::string_view target,
                          std::string_view message) {
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local_time);
    const std::string_view name = level_name(level);
    std::string line;
    // The fixed pieces take 2 + 3 + 4 characters and the line end 1, so 12 covers them and the
    // appends need no second allocation.
    line.reserve(n + name.size() + target.size() + message.size() + 12);
    line.append(stamp, n).append(" [").append(name).append("] [").append(target).append("] - ");
    line.append(message).push_back('\n');
    return line;
}

void Logger::log(Level level, std::string_view target, std::string_view message) const {
    // The time is read before the output lock is taken.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // Fills the caller's own tm, so threads logging at once share no static buffer.
    localtime_r(&now, &local);
    const std::string line = format_record(local, level, target, message);
    // One fwrite under stdout's own lock keeps the line whole; a failed write is dropped.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool set_logger() {
    bool expected = false;
    // Only the call that swaps false to true succeeds, even when several threads race.
    return g_installed.compare_exchange_strong(expected, true);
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
