#pragma once
// The process's own figures, read from /proc, for the usual process_* metrics.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace vellgard {

struct ProcessStat {
    std::uint64_t cpu_ticks = 0;    // user and system time
    std::uint64_t start_ticks = 0;  // since the machine booted
};

// The text of /proc/<pid>/stat; nullopt when it does not have the expected fields. The command
// name in parentheses may itself hold spaces and parentheses, so fields count from the last ')'.
std::optional<ProcessStat> parse_proc_stat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view text);

struct ProcessFacts {
    double cpu_seconds = 0;
    double resident_bytes = 0;
    double open_fds = 0;
    double max_fds = 0;
    double start_time_seconds = 0;
};

// Reads them for this process; a figure that cannot be read stays 0.
ProcessFacts read_process_facts();

// The same for scrape after scrape: the start time is read once, and the open descriptors are
// counted at most once a second (listing /proc/self/fd takes time in proportion to the
// descriptors open, 16,000 under load). Thread-safe.
class ProcessFactsReader {
public:
    ProcessFacts read();

private:
    std::mutex mutex_;
    std::optional<double> start_time_seconds_;
    std::chrono::steady_clock::time_point counted_at_{};
    double open_fds_ = 0;
};

}  // namespace vellgard
