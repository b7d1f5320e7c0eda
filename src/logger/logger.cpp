#include "logger/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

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
    std::fflush(stdout);
}

}  // namespace

void Logger::log(Level level, std::string_view target, std::string_view message) const {
    // The time is read before the output lock is taken.
    write(format_record(Record{now(), level, target, message}, g_format.load(std::memory_order_relaxed)));
}

void set_format(Format format) { g_format.store(format, std::memory_order_relaxed); }

void print_config(std::string_view console_text, std::string_view config_json) {
    write(format_config_print(now(), console_text, config_json, g_format.load(std::memory_order_relaxed)));
}

bool set_logger() {
    bool expected = false;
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
