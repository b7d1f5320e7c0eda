// The lost connection's clock: when requests stop waiting for the server, and the instant of the
// loss as nats.c's callbacks record it.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "nats/connection_events.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

TEST(OutageGrace, OnlyALossOlderThanTheGraceCounts) {
    const LinkClock::time_point lost = LinkClock::time_point{} + 1h;
    const struct {
        std::optional<LinkClock::time_point> down_since;
        LinkClock::time_point now;
        bool outlasted;
    } cases[] = {
        {std::nullopt, lost + 1h, false},                        // up
        {lost, lost, false},                                     // just lost
        {lost, lost + kOutageGrace, false},                      // a blip as long as the grace
        {lost, lost + kOutageGrace + 1ns, true},                 // just beyond it
        {lost, lost + 10min, true},                              // a long outage
        {lost, lost - 1ms, false},                               // read before the loss was recorded
        {LinkClock::time_point{}, LinkClock::time_point{} + kOutageGrace + 1ms, true},  // the clock's epoch is a time
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outage_outlasted_grace(c.down_since, c.now), c.outlasted)
            << (c.down_since ? (c.now - *c.down_since).count() : -1);
    }
}

TEST(LinkState, KeepsTheFirstLossUntilRestored) {
    LinkState link;
    const LinkClock::time_point t0 = LinkClock::time_point{} + 1h;
    EXPECT_EQ(link.down_since(), std::nullopt);
    link.lost(t0);
    // nats.c may report the loss again while it retries: the outage still began at the first.
    link.lost(t0 + 2s);
    EXPECT_EQ(link.down_since(), t0);
    link.restored();
    EXPECT_EQ(link.down_since(), std::nullopt);
    link.lost(t0 + 5s);
    EXPECT_EQ(link.down_since(), t0 + 5s);
    link.lost(LinkClock::time_point{});
    EXPECT_EQ(link.down_since(), t0 + 5s);
    link.restored();
    link.lost(LinkClock::time_point{});
    EXPECT_EQ(link.down_since(), LinkClock::time_point{});
}

}  // namespace
}  // namespace vellgard
