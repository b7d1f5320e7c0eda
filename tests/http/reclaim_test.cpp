// The rules of making room: the order in which idle connections are closed, how a read
// buffer's allowance grows, and the queue that keeps the connections in that order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "http/reclaim.hpp"
#include "http/reclaim_queue.hpp"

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

// The queue of those that can make room, with stand-in connections of two listeners.
struct Connection : std::enable_shared_from_this<Connection> {
    Connection(const char* name_, const void* listener) : name(name_), place(*this, listener) {}
    const char* name;
    vellgard::ReclaimQueue<Connection>::Place place;
};

class ReclaimQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<Connection> make(const char* name, const void* listener) {
        return connections_.emplace_back(std::make_shared<Connection>(name, listener));
    }
    std::string idle_taken(const void* of = nullptr) {
        const auto c = queue_.take_idle(of);
        return c ? c->name : "none";
    }
    void TearDown() override {
        for (const auto& c : connections_) queue_.leave(c->place);
    }

    const int first_ = 0, second_ = 0;  // two listeners, by their addresses
    const Clock::time_point t0_ = Clock::time_point{} + 24h;
    vellgard::ReclaimQueue<Connection> queue_;
    std::vector<std::shared_ptr<Connection>> connections_;
};

TEST_F(ReclaimQueueTest, IdleConnectionsNeverUsedFirstThenTheLongestIdleOfAnyListener) {
    const auto used_long = make("used long ago", &first_);
    const auto never = make("never used", &second_);
    const auto used_now = make("used just now", &second_);
    const auto busy = make("busy", &first_);
    queue_.idle(used_long->place, true, t0_);
    queue_.idle(busy->place, true, t0_ - 1h);
    queue_.unfinished(busy->place, t0_ + 1s);  // began a request: not idle
    queue_.idle(used_now->place, true, t0_ + 5s);
    queue_.idle(never->place, false, t0_ + 9s);
    EXPECT_EQ(idle_taken(), "never used");
    EXPECT_EQ(idle_taken(&second_), "used just now");  // of that listener alone
    EXPECT_EQ(idle_taken(&second_), "none");
    // Idle again later: behind the others.
    queue_.idle(used_now->place, true, t0_ + 6s);
    queue_.idle(never->place, true, t0_ + 7s);
    EXPECT_EQ(idle_taken(), "used long ago");
    EXPECT_EQ(idle_taken(), "used just now");
    queue_.leave(never->place);  // closed
    EXPECT_EQ(idle_taken(), "none");
}

TEST_F(ReclaimQueueTest, TheOldestUnfinishedRequestOnceOldEnough) {
    const auto older = make("older", &first_);
    const auto newer = make("newer", &second_);
    const auto read = make("read", &first_);
    queue_.unfinished(read->place, t0_);
    queue_.leave(read->place);  // read to its end
    queue_.unfinished(older->place, t0_ + 1s);
    queue_.unfinished(newer->place, t0_ + 2s);
    auto taken = queue_.take_unfinished(nullptr, t0_);  // none began that early
    EXPECT_EQ(taken.connection, nullptr);
    EXPECT_EQ(taken.began, t0_ + 1s);
    taken = queue_.take_unfinished(&second_, t0_ + 5s);
    ASSERT_NE(taken.connection, nullptr);
    EXPECT_STREQ(taken.connection->name, "newer");
    EXPECT_EQ(taken.began, t0_ + 2s);
    taken = queue_.take_unfinished(nullptr, t0_ + 5s);
    ASSERT_NE(taken.connection, nullptr);
    EXPECT_STREQ(taken.connection->name, "older");
    taken = queue_.take_unfinished(nullptr, t0_ + 5s);
    EXPECT_EQ(taken.connection, nullptr);
    EXPECT_EQ(taken.began, Clock::time_point::max());
    EXPECT_EQ(idle_taken(), "none");
}

// Times read on two threads may reach the queue out of order: the later entry never goes ahead.
TEST_F(ReclaimQueueTest, ALateEntryNeverGoesAhead) {
    const auto first = make("first", &first_);
    const auto second = make("second", &first_);
    queue_.idle(first->place, true, t0_ + 2s);
    queue_.idle(second->place, true, t0_ + 1s);
    EXPECT_EQ(idle_taken(), "first");
    EXPECT_EQ(idle_taken(), "second");
    // A request's time names it: kept as it came.
    queue_.unfinished(first->place, t0_ + 4s);
    queue_.unfinished(second->place, t0_ + 3s);
    EXPECT_EQ(queue_.take_unfinished(nullptr, t0_ + 9s).began, t0_ + 4s);
    EXPECT_EQ(queue_.take_unfinished(nullptr, t0_ + 9s).began, t0_ + 3s);
}

}  // namespace
