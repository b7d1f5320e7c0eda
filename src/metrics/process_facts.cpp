/*
 * Gathers the process's CPU time, memory, descriptors and start time from Linux's /proc and from
 * getrlimit. The parsers work on text alone and return nullopt for what they cannot read, while
 * read_process_facts() feeds them the files and turns ticks and pages into seconds and bytes. The
 * start time needs both /proc/self/stat and /proc/stat.
 */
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

ProcessFacts read_process_facts() {
    ProcessFacts facts;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (const auto stat = parse_proc_stat(slurp("/proc/self/stat")); stat && ticks > 0) {
        facts.cpu_seconds = static_cast<double>(stat->cpu_ticks) / static_cast<double>(ticks);
        if (const auto boot = parse_boot_time(slurp("/proc/stat"))) {
            // With 100 ticks a second, a boot time of 1700000000 and 12345 start ticks give
            // 1700000123.45.
            facts.start_time_seconds =
                static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / static_cast<double>(ticks);
        }
    }
    {
        const std::string statm = slurp("/proc/self/statm");
        const std::size_t space = statm.find(' ');
        if (space != std::string::npos && page > 0) {
            // The second field is the resident size in pages: "500 120 30" gives 120, or 491520
            // bytes with pages of 4096.
            const std::size_t end = statm.find(' ', space + 1);
            if (const auto pages = number(std::string_view(statm).substr(space + 1, end - space - 1))) {
                facts.resident_bytes = static_cast<double>(*pages) * static_cast<double>(page);
            }
        }
    }
    std::error_code ec;
    std::size_t fds = 0;
    // The count includes the descriptor that this iteration itself holds open. An error ends the
    // loop and keeps the count so far.
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
    facts.open_fds = static_cast<double>(fds);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) facts.max_fds = static_cast<double>(limit.rlim_cur);
    return facts;
}

}  // namespace vellgard
