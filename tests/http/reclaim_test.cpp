// The rules of making room: the order in which idle connections are closed, and how a read
// buffer's allowance grows.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "http/reclaim.hpp"

namespace {
using namespace std::chrono_literals;
using vellgard::idle_rank;
using Clock = std::chrono::steady_clock;

TEST(Reclaim, NeverUsedConnectionsGoFirstThenTheLongestIdle) {
    const Clock::time_point t0{};
    const Clock::time_point now = t0 + 24h * 365 * 50;  // fifty years of uptime
    struct Connection {
        const char* name;
        bool used;
        Clock::time_point since;
    };
    // Listed in the order expected.
    const std::vector<Connection> expected = {
        {"never used, accepted first", false, t0 + 1s},
        {"never used, accepted just now", false, now},
        {"used, idle since long ago", true, t0},
        {"used, idle for a second", true, now - 1s},
        {"used, idle since now", true, now},
    };
    std::vector<Connection> shuffled = {expected[3], expected[1], expected[4], expected[0], expected[2]};
    std::sort(shuffled.begin(), shuffled.end(),
              [](const Connection& a, const Connection& b) { return idle_rank(a.used, a.since) < idle_rank(b.used, b.since); });
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_STREQ(shuffled[i].name, expected[i].name);
    for (const auto& c : expected) EXPECT_LT(idle_rank(c.used, c.since), vellgard::kNotIdle) << c.name;
}

TEST(Reclaim, AnAllowanceDoublesUpToTheLimit) {
    struct Case {
        std::size_t allowance, limit, next;
    };
    for (const Case& c : std::vector<Case>{
             {4096, 40960, 8192}, {16384, 40960, 32768}, {32768, 40960, 40960}, {40960, 40960, 40960}, {0, 10, 1}}) {
        EXPECT_EQ(vellgard::next_allowance(c.allowance, c.limit), c.next) << c.allowance << " of " << c.limit;
    }
}

}  // namespace
