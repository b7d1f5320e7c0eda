#pragma once
// The process-wide console logger and the small logging facade in front of it.
#include <ctime>
#include <string>
#include <string_view>

namespace vellgard::logging {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Target of the service's own records.
inline constexpr std::string_view kServiceTarget = "vellgard";

// Writes each record as one line on standard output. Holds no state.
struct Logger {
    bool enabled(Level) const { return true; }
    void log(Level level, std::string_view target, std::string_view message) const;
    void flush() const {}
};

// The line of one record (with its line end), for the given local time.
std::string format_record(const std::tm& local_time, Level level, std::string_view target,
                          std::string_view message);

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
