// Whether lookups are failing, as their completions tell.
#include <gtest/gtest.h>

#include "session_store/store_health.hpp"

namespace vellgard {
namespace {

TEST(StoreHealth, FailuresOfTheStoreCountAndAnyAnswerEndsThem) {
    StoreHealth health;
    EXPECT_FALSE(health.lookups_failing());
    const struct {
        StoreFailure failure;
        bool failing;  // afterwards, from a failing state and from a sound one alike
        bool tells;
    } cases[] = {
        {StoreFailure::None, false, true},  // found or not found: the store answered
        {StoreFailure::TimedOut, true, true},
        {StoreFailure::NoResponders, true, true},
        {StoreFailure::ApiError, true, true},  // "JetStream system temporarily unavailable"
        {StoreFailure::ServerStatus, true, true},
        {StoreFailure::BadReply, true, true},
        {StoreFailure::PublishFailed, true, true},
        {StoreFailure::ServerAway, true, true},
        {StoreFailure::StoreSilent, true, true},
        // These say nothing of the store: the state stays as it was.
        {StoreFailure::InvalidKey, false, false},
        {StoreFailure::ConnectionClosed, false, false},
        {StoreFailure::ConnectionLost, false, false},
        {StoreFailure::Conflict, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        if (c.failure != StoreFailure::None) {
            EXPECT_EQ(tells_of_the_store(c.failure), c.tells);
        }
        for (const bool before : {false, true}) {
            health.lookup_ended(before ? StoreFailure::TimedOut : StoreFailure::None);
            health.lookup_ended(c.failure);
            EXPECT_EQ(health.lookups_failing(), c.tells ? c.failing : before);
        }
    }
}

TEST(StoreHealth, AskedWhileFailingOrWithoutARecentVerdict) {
    using namespace std::chrono_literals;
    const StoreHealth::Clock::time_point t0 = StoreHealth::Clock::time_point{} + 1h;
    StoreHealth health;
    EXPECT_TRUE(health.needs_probe(t0));  // no verdict yet
    health.lookup_ended(StoreFailure::None, t0);
    EXPECT_FALSE(health.needs_probe(t0));
    EXPECT_FALSE(health.needs_probe(t0 + 1s));
    EXPECT_TRUE(health.needs_probe(t0 + 2s));
    health.lookup_ended(StoreFailure::InvalidKey, t0 + 3s);  // no verdict on the store
    EXPECT_TRUE(health.needs_probe(t0 + 3s));
    health.lookup_ended(StoreFailure::StoreSilent, t0 + 3s);
    EXPECT_TRUE(health.needs_probe(t0 + 3s));
    health.lookup_ended(StoreFailure::None, t0 + 3s);
    EXPECT_FALSE(health.needs_probe(t0 + 3s));
}

TEST(StoreHealth, OneProbeAtATime) {
    StoreHealth health;
    EXPECT_TRUE(health.begin_probe());
    EXPECT_FALSE(health.begin_probe());
    health.probe_ended();
    EXPECT_TRUE(health.begin_probe());
}

}  // namespace
}  // namespace vellgard
