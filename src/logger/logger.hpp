#pragma once
// The process-wide logger on standard output and the small logging facade in front of it.
#include <cstdint>
#include <string>
#include <string_view>

#include "logger/log_format.hpp"

namespace vellgard::logging {

// Queues each record as one line for standard output, in the format set by set_format; a thread
// of its own writes the lines in order. When the queue is full, lines are dropped and counted,
// and a warning with the count follows once the writer has caught up.
struct Logger {
    bool enabled(Level) const { return true; }
    void log(Level level, std::string_view target, std::string_view message) const;
    void flush() const;
};

// Waits (a few seconds at most) until the queued lines are written, then flushes standard
// output: before the process ends, and before anything else is written to it.
void flush_output();

// Lines dropped since the start because the queue was full.
std::uint64_t dropped_lines();

// The output format of every later line (console until set).
void set_format(Format format);

// Writes the configuration print in the current format (see format_config_print).
void print_config(std::string_view console_text, std::string_view config_json);

// Installs the one logger; false when one is installed already.
bool set_logger();
void set_max_level(Level level);
// True when records of this level pass the facade (a logger installed and the level allowed).
bool enabled(Level level);

// The facade: drops records above the maximum level or before installation.
void log(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view message) { log(Level::Error, kServiceTarget, message); }
inline void warn(std::string_view message) { log(Level::Warn, kServiceTarget, message); }
inline void info(std::string_view message) { log(Level::Info, kServiceTarget, message); }
inline void debug(std::string_view message) { log(Level::Debug, kServiceTarget, message); }

}  // namespace vellgard::logging
