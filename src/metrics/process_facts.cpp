#include "metrics/process_facts.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

namespace vellgard {
namespace {

// The whole text must be a decimal number: "12kB", a sign, an empty text or an overflow gives
// nullopt.
std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Reads to the end instead of asking for the size, which /proc files report as 0. A file that
// cannot be opened gives an empty string.
std::string slurp(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ProcessStat> parse_proc_stat(std::string_view text) {
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Fields from the third (state) on; utime, stime and starttime are fields 14, 15 and 22.
    std::string_view rest = text.substr(close + 1);
    std::optional<std::uint64_t> utime, stime, start;
    // Only three fields are converted, as others may be letters or negative numbers. A text that
    // ends before field 22 gives nullopt.
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        const std::size_t end = rest.find_first_of(" \n");
        const std::string_view value = rest.substr(0, end);
        if (value.empty()) return std::nullopt;
        if (field == 14) utime = number(value);
        if (field == 15) stime = number(value);
        if (field == 22) start = number(value);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    if (!utime || !stime || !start) return std::nullopt;
    return ProcessStat{*utime + *stime, *start};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (line.starts_with("btime ")) return number(line.substr(6));
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return std::nullopt;
}

namespace {

double cpu_seconds(const std::optional<ProcessStat>& stat, long ticks) {
    return stat && ticks > 0 ? static_cast<double>(stat->cpu_ticks) / static_cast<double>(ticks) : 0;
}

double start_time_seconds(const std::optional<ProcessStat>& stat, long ticks) {
    if (!stat || ticks <= 0) return 0;
    const auto boot = parse_boot_time(slurp("/proc/stat"));
    return boot ? static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / static_cast<double>(ticks) : 0;
}

double resident_bytes() {
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::string statm = slurp("/proc/self/statm");
    const std::size_t space = statm.find(' ');
    if (space == std::string::npos || page <= 0) return 0;
    const std::size_t end = statm.find(' ', space + 1);
    const auto pages = number(std::string_view(statm).substr(space + 1, end - space - 1));
    return pages ? static_cast<double>(*pages) * static_cast<double>(page) : 0;
}

double open_fds() {
    std::error_code ec;
    std::size_t fds = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
    return static_cast<double>(fds);
}

double max_fds() {
    rlimit limit{};
    return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? static_cast<double>(limit.rlim_cur) : 0;
}

}  // namespace

ProcessFacts read_process_facts() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto stat = parse_proc_stat(slurp("/proc/self/stat"));
    return ProcessFacts{cpu_seconds(stat, ticks), resident_bytes(), open_fds(), max_fds(), start_time_seconds(stat, ticks)};
}

ProcessFacts ProcessFactsReader::read() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const auto stat = parse_proc_stat(slurp("/proc/self/stat"));
    ProcessFacts facts{cpu_seconds(stat, ticks), resident_bytes(), 0, max_fds(), 0};
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    if (!start_time_seconds_ || *start_time_seconds_ == 0) start_time_seconds_ = start_time_seconds(stat, ticks);
    facts.start_time_seconds = *start_time_seconds_;
    if (counted_at_ == std::chrono::steady_clock::time_point{} || now - counted_at_ >= std::chrono::seconds(1)) {
        open_fds_ = open_fds();
        counted_at_ = now;
    }
    facts.open_fds = open_fds_;
    return facts;
}

}  // namespace vellgard
