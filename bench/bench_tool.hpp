#pragma once
// What the load benchmark's NATS-only tools share: ending on a failed nats.c call, the reading of
// their numeric arguments and the time as the service writes it. Each tool defines kTool, its
// name before its messages on stderr.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <nats/nats.h>

namespace bench {

extern const char* const kTool;

[[noreturn]] inline void die(const char* what, natsStatus status) {
    std::fprintf(stderr, "%s: %s: %s\n", kTool, what, natsStatus_GetText(status));
    std::exit(1);
}

inline void check(const char* what, natsStatus status) {
    if (status != NATS_OK) die(what, status);
}

// A whole-number argument within [low, high].
inline bool number(const char* text, long low, long high, long& out) {
    const char* end = text + std::strlen(text);
    return std::from_chars(text, end, out).ec == std::errc() && out >= low && out <= high;
}

// The current time as the service writes it: RFC 3339, UTC, microseconds, "+00:00".
inline std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::snprintf(buf + n, sizeof buf - n, ".%06ld+00:00", ts.tv_nsec / 1000);
    return buf;
}

}  // namespace bench
