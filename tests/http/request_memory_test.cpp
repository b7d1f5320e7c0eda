// The memory budget of unfinished requests on its own: what is granted, who is asked to give up
// when it is spent, and who is woken when memory comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/request_memory.hpp"

namespace {
using namespace std::chrono_literals;
using vellgard::RequestMemory;
using Grant = RequestMemory::Grant;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kUnit = 4096;

// A request of a connection: its share and what the budget told it, in order.
struct Request final : RequestMemory::Holder, std::enable_shared_from_this<Request> {
    Request(RequestMemory& budget, std::string name_, Clock::time_point began_)
        : share(budget), name(std::move(name_)), began(began_) {}
    void memory_given_back() override { told->push_back(name + " asks again"); }
    void give_up_memory() override { told->push_back(name + " gives up"); }
    Grant grow(std::size_t bytes) { return share.grow(bytes, began, weak_from_this()); }

    RequestMemory::Share share;
    std::string name;
    Clock::time_point began;
    std::vector<std::string>* told = nullptr;
};

class RequestMemoryTest : public ::testing::Test {
protected:
    std::shared_ptr<Request> request(const std::string& name, Clock::duration began) {
        auto r = std::make_shared<Request>(budget_, name, Clock::time_point{} + began);
        r->told = &told_;
        return r;
    }

    RequestMemory budget_{8 * kUnit, kUnit};
    std::vector<std::string> told_;
};

TEST_F(RequestMemoryTest, GrantsWithinTheBudgetAndTakesItBack) {
    const auto a = request("a", 1s);
    const auto b = request("b", 2s);
    EXPECT_EQ(a->grow(4 * kUnit), Grant::Granted);
    EXPECT_EQ(b->grow(3 * kUnit), Grant::Granted);
    EXPECT_EQ(a->grow(kUnit), Grant::Granted);  // exactly the budget
    EXPECT_EQ(budget_.held(), 8 * kUnit);
    EXPECT_EQ(a->share.bytes(), 5 * kUnit);
    a->share.give_back();
    EXPECT_EQ(a->share.bytes(), 0u);
    EXPECT_EQ(budget_.held(), 3 * kUnit);
    {
        const auto c = request("c", 3s);
        EXPECT_EQ(c->grow(5 * kUnit), Grant::Granted);
    }  // a share that goes gives its bytes back
    EXPECT_EQ(budget_.held(), 3 * kUnit);
    EXPECT_TRUE(told_.empty());
}

// The oldest by when its request began, not by when it took memory, gives up; the one that
// asked waits, is woken when the bytes come back, and is granted when it asks again.
TEST_F(RequestMemoryTest, WhenSpentTheOldestHolderGivesUpAndTheAskingOneWaits) {
    const auto newer = request("newer", 5s);
    const auto older = request("older", 2s);
    const auto asking = request("asking", 9s);
    ASSERT_EQ(newer->grow(4 * kUnit), Grant::Granted);
    ASSERT_EQ(older->grow(4 * kUnit), Grant::Granted);
    EXPECT_EQ(asking->grow(2 * kUnit), Grant::Waiting);
    EXPECT_TRUE(asking->share.waiting());
    EXPECT_EQ(told_, std::vector<std::string>{"older gives up"});
    EXPECT_TRUE(older->share.asked_to_give_up());
    EXPECT_FALSE(newer->share.asked_to_give_up());
    EXPECT_EQ(older->grow(kUnit), Grant::Refused);  // giving up anyway
    // Asked again before memory came back: it waits on, and nobody else is asked.
    EXPECT_EQ(asking->grow(2 * kUnit), Grant::Waiting);
    EXPECT_EQ(told_.size(), 1u);
    older->share.give_back();
    EXPECT_EQ(told_.back(), "asking asks again");
    EXPECT_EQ(asking->grow(2 * kUnit), Grant::Granted);
    EXPECT_FALSE(asking->share.waiting());
    EXPECT_EQ(budget_.held(), 6 * kUnit);
}

TEST_F(RequestMemoryTest, ARequestThatIsItselfTheOldestOrFindsNoHolderIsRefused) {
    const auto alone = request("alone", 1s);
    EXPECT_EQ(alone->grow(9 * kUnit), Grant::Refused);  // more than the budget, nobody holds any
    EXPECT_FALSE(alone->share.waiting());
    ASSERT_EQ(alone->grow(6 * kUnit), Grant::Granted);
    const auto later = request("later", 2s);
    ASSERT_EQ(later->grow(2 * kUnit), Grant::Granted);
    EXPECT_EQ(alone->grow(kUnit), Grant::Refused);  // the oldest holder itself
    EXPECT_TRUE(told_.empty());
    EXPECT_EQ(budget_.held(), 8 * kUnit);
}

// A request read to its end keeps its bytes (they may hold the next request) but is not asked
// to give them up; the next oldest is.
TEST_F(RequestMemoryTest, ARequestReadToItsEndIsNotAskedToGiveUp) {
    const auto read = request("read", 1s);
    const auto reading = request("reading", 2s);
    ASSERT_EQ(read->grow(4 * kUnit), Grant::Granted);
    ASSERT_EQ(reading->grow(4 * kUnit), Grant::Granted);
    read->share.request_read();
    EXPECT_EQ(budget_.held(), 8 * kUnit);
    const auto asking = request("asking", 3s);
    EXPECT_EQ(asking->grow(kUnit), Grant::Waiting);
    EXPECT_EQ(told_, std::vector<std::string>{"reading gives up"});
}

// What comes back wakes the waiting requests first come first, one for each unit given back (at
// least one); one that stopped waiting is not woken.
TEST_F(RequestMemoryTest, GivingBackWakesWaitersInOrderOnePerUnit) {
    const auto big = request("big", 1s);
    ASSERT_EQ(big->grow(6 * kUnit), Grant::Granted);
    const auto small = request("small", 2s);
    ASSERT_EQ(small->grow(2 * kUnit), Grant::Granted);
    std::vector<std::shared_ptr<Request>> waiting;
    for (const char* name : {"w1", "w2", "w3", "w4"}) {
        waiting.push_back(request(name, 10s));
        EXPECT_EQ(waiting.back()->grow(kUnit), Grant::Waiting) << name;
    }
    // Each new asker asked the oldest holder still listed to give up.
    EXPECT_EQ(told_, (std::vector<std::string>{"big gives up", "small gives up"}));
    told_.clear();
    waiting[1]->share.give_back();  // w2 leaves the line
    small->share.give_back();       // two units: two woken
    EXPECT_EQ(told_, (std::vector<std::string>{"w1 asks again", "w3 asks again"}));
    told_.clear();
    EXPECT_EQ(waiting[0]->grow(kUnit), Grant::Granted);
    EXPECT_EQ(waiting[2]->grow(kUnit), Grant::Granted);
    big->share.give_back();
    EXPECT_EQ(told_, std::vector<std::string>{"w4 asks again"});  // the only one left
    EXPECT_EQ(budget_.held(), 2 * kUnit);
}

}  // namespace
