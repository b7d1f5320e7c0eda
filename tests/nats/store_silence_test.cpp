// The store's silence: the pure decision, and the reply inbox that acts on it.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nats/reply_inbox.hpp"
#include "nats/store_silence.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

const SilenceClock::time_point t0 = SilenceClock::time_point{} + 1h;

TEST(SilenceWatch, BeginsAWindowAfterTheLaterOfTheLastReplyAndTheOldestLookup) {
    SilenceWatch watch;
    hear(watch, t0, true);
    const struct {
        std::optional<SilenceClock::time_point> oldest;
        std::optional<SilenceClock::time_point> begins;
    } cases[] = {
        {std::nullopt, std::nullopt},           // nothing waits: idle, not silent
        {t0 - 5s, t0 + kSilenceWindow},         // waiting long, but a reply came since
        {t0, t0 + kSilenceWindow},              //
        {t0 + 3s, t0 + 3s + kSilenceWindow},    // sent after the last reply
    };
    for (const auto& c : cases) EXPECT_EQ(silence_begins(watch, c.oldest), c.begins);
}

TEST(SilenceWatch, OneProbeAtATimeAndAnyReplyEndsIt) {
    SilenceWatch watch;
    EXPECT_EQ(admit_lookup(watch, 1, false), LookupAdmission::Send);
    fall_silent(watch);
    EXPECT_EQ(admit_lookup(watch, 2, false), LookupAdmission::Probe);
    EXPECT_EQ(watch.probe, 2u);
    EXPECT_EQ(admit_lookup(watch, 3, true), LookupAdmission::Refuse);
    EXPECT_EQ(admit_lookup(watch, 4, true), LookupAdmission::Refuse);
    // The probe failed or timed out: the next lookup probes.
    EXPECT_EQ(admit_lookup(watch, 5, false), LookupAdmission::Probe);
    EXPECT_EQ(watch.probe, 5u);
    // Failing the probe by the window leaves the store silent with the slot free.
    fall_silent(watch);
    EXPECT_EQ(watch.probe, std::nullopt);
    EXPECT_TRUE(hear(watch, t0, true));
    EXPECT_FALSE(watch.silent);
    EXPECT_EQ(watch.last_heard, t0);
    EXPECT_FALSE(hear(watch, t0 - 1s, true));  // an earlier clock reading moves nothing back
    EXPECT_EQ(watch.last_heard, t0);
    EXPECT_EQ(watch.heard_in_turn, t0);
    // A reply to something newer than the lookups waiting ends it too (the store answers).
    fall_silent(watch);
    EXPECT_TRUE(hear(watch, t0 + 1s, false));
    EXPECT_EQ(watch.last_heard, t0 + 1s);
    EXPECT_EQ(watch.heard_in_turn, t0);
    EXPECT_EQ(admit_lookup(watch, 6, true), LookupAdmission::Send);
}

// The oldest lookup waiting, sent at t0, judged at `now` after the replies heard (at their times,
// in turn or not). Replies to newer lookups show that the store answers, but not that this one's
// reply is coming: they neither delay its window nor let it wait out the time-out; they only keep
// the store from counting as silent.
TEST(SilenceWatch, EachLookupsWindowRunsFromItsSendingOrTheLastReplyInTurn) {
    struct Heard {
        std::chrono::milliseconds at;  // after t0
        bool in_turn;
    };
    const struct {
        const char* what;
        std::vector<Heard> heard;
        std::chrono::milliseconds now;  // after t0
        WindowVerdict verdict;
    } cases[] = {
        {"nothing heard, within the window", {}, 999ms, WindowVerdict::Waiting},
        {"nothing heard for the window", {}, 1000ms, WindowVerdict::Silent},
        {"nothing heard long after", {}, 4000ms, WindowVerdict::Silent},
        // A leader lost: the surviving nodes answer the newer lookups (an error, or the new
        // leader's reply), never this one.
        {"a newer lookup answered meanwhile", {{800ms, false}}, 1000ms, WindowVerdict::LookupsUnanswered},
        {"newer ones answered every half second",
         {{400ms, false}, {900ms, false}, {1400ms, false}, {1900ms, false}},
         2000ms,
         WindowVerdict::LookupsUnanswered},
        {"a newer one answered long ago", {{100ms, false}}, 1500ms, WindowVerdict::Silent},
        // A slow store working through what came before it: this one's reply may be next.
        {"an earlier one answered meanwhile", {{800ms, true}}, 1000ms, WindowVerdict::Waiting},
        {"an earlier one answered, then nothing", {{800ms, true}}, 1800ms, WindowVerdict::Silent},
        {"an earlier one, then newer ones", {{800ms, true}, {1700ms, false}}, 1800ms,
         WindowVerdict::LookupsUnanswered},
    };
    for (const auto& c : cases) {
        SilenceWatch watch;
        hear(watch, t0 - 10s, true);  // the connection made
        for (const auto& h : c.heard) hear(watch, t0 + h.at, h.in_turn);
        EXPECT_EQ(judge_window(watch, t0, t0 + c.now), c.verdict) << c.what;
    }
}

// What the handlers of an inbox got.
class Outcomes {
public:
    ReplyInbox::Handler handler(int id) {
        return [this, id](ReplyMessage, RequestFailure failure, std::string_view) {
            {
                std::lock_guard lock(mutex_);
                got_.push_back({id, failure});
            }
            changed_.notify_all();
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    // Waits (bounded) until `count` handlers have run.
    std::vector<std::pair<int, RequestFailure>> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return got_.size() >= count; });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<int, RequestFailure>> got_;
};

class InboxSilence : public ::testing::Test {
protected:
    // A long time-out: only the silence fails lookups here.
    InboxSilence() : inbox_("_INBOX.t.", std::chrono::minutes(10), 30ms), timer_([this] { inbox_.run_timer(); }) {}
    ~InboxSilence() override {
        inbox_.close();
        timer_.join();
    }
    ReplyInbox::Added add(int id, bool lookup) {
        auto handler = outcomes_.handler(id);
        return inbox_.add(static_cast<std::uint64_t>(id), handler, lookup);
    }

    ReplyInbox inbox_;
    Outcomes outcomes_;
    std::thread timer_;
};

TEST_F(InboxSilence, WaitingLookupsFailAtOnceThenOneProbeAtATimeUntilAReply) {
    ASSERT_EQ(add(1, true), ReplyInbox::Added::Yes);
    ASSERT_EQ(add(2, true), ReplyInbox::Added::Yes);
    ASSERT_EQ(add(3, false), ReplyInbox::Added::Yes);  // a write is left to its time-out
    auto got = outcomes_.wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    for (const auto& [id, failure] : got) {
        EXPECT_TRUE(id == 1 || id == 2) << id;
        EXPECT_EQ(failure, RequestFailure::StoreSilent);
    }
    EXPECT_TRUE(inbox_.silence()->silent());
    EXPECT_EQ(inbox_.silence()->silences(), 1u);
    EXPECT_EQ(inbox_.waiting_count(), 1u);

    // The first lookup goes out as the probe, the others are refused while it waits.
    ASSERT_EQ(add(4, true), ReplyInbox::Added::Yes);
    EXPECT_EQ(add(5, true), ReplyInbox::Added::Silent);
    EXPECT_EQ(add(6, true), ReplyInbox::Added::Silent);
    // Unanswered for the window, the probe fails too; the store stays silent, counted once.
    got = outcomes_.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], std::make_pair(4, RequestFailure::StoreSilent));
    EXPECT_TRUE(inbox_.silence()->silent());
    EXPECT_EQ(inbox_.silence()->silences(), 1u);

    // The next probe is answered: the silence ends, lookups go out again.
    ASSERT_EQ(add(7, true), ReplyInbox::Added::Yes);
    auto handler = inbox_.take_reply(7);
    ASSERT_TRUE(handler);
    EXPECT_FALSE(inbox_.silence()->silent());
    EXPECT_EQ(add(8, true), ReplyInbox::Added::Yes);
    EXPECT_EQ(add(9, true), ReplyInbox::Added::Yes);
    EXPECT_EQ(inbox_.take_reply(8) != nullptr, true);
    EXPECT_EQ(inbox_.take_reply(9) != nullptr, true);
}

TEST_F(InboxSilence, ALateReplyForNoWaitingRequestEndsItToo) {
    ASSERT_EQ(add(1, true), ReplyInbox::Added::Yes);
    ASSERT_EQ(outcomes_.wait_for(1).size(), 1u);
    ASSERT_TRUE(inbox_.silence()->silent());
    EXPECT_FALSE(inbox_.take_reply(1));  // failed already: no handler, but the store answered
    EXPECT_FALSE(inbox_.silence()->silent());
    EXPECT_FALSE(inbox_.take_reply(std::nullopt));
    EXPECT_EQ(add(2, true), ReplyInbox::Added::Yes);
    EXPECT_EQ(add(3, true), ReplyInbox::Added::Yes);
}

// Lookup 1 goes unanswered while newer lookups are answered at once: it fails by its own window
// (the time-out is ten minutes). Replies to the newer ones used to restart the window of every
// lookup waiting, so that lookup 1 waited out its time-out. (Whether the store also counts as
// silent depends on this thread's pace, so the verdict itself is the table test's.)
TEST_F(InboxSilence, ALookupLeftUnansweredFailsByItsWindowWhileNewerOnesAreAnswered) {
    ASSERT_EQ(add(1, true), ReplyInbox::Added::Yes);
    // Bounded: seconds, far beyond the 30 ms window, far short of the time-out.
    for (int id = 2; id < 5000 && outcomes_.count() == 0; ++id) {
        // Never refused: were the store to count as silent, this one is the probe and its
        // reply ends the silence.
        ASSERT_EQ(add(id, true), ReplyInbox::Added::Yes);
        (void)inbox_.take_reply(static_cast<std::uint64_t>(id));
        std::this_thread::sleep_for(1ms);  // paces the answers, waits for nothing
    }
    // It failed while the newer ones were still being answered.
    const auto got = outcomes_.wait_for(0);
    ASSERT_GE(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(1, RequestFailure::StoreSilent));
}

// Acknowledgements of writes (or their "no responders" status) say nothing of the lookups' path:
// answered all along, they neither keep the store from falling silent nor end the silence.
TEST_F(InboxSilence, RepliesToWritesNeitherHoldNorEndTheSilence) {
    ASSERT_EQ(add(1, true), ReplyInbox::Added::Yes);
    for (int id = 2; id < 5000 && outcomes_.count() == 0; ++id) {
        ASSERT_EQ(add(id, false), ReplyInbox::Added::Yes);
        ASSERT_TRUE(inbox_.take_reply(static_cast<std::uint64_t>(id)));
        std::this_thread::sleep_for(1ms);
    }
    // It failed while the writes were still being answered.
    const auto got = outcomes_.wait_for(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(1, RequestFailure::StoreSilent));
    EXPECT_TRUE(inbox_.silence()->silent());
    ASSERT_EQ(add(30000, false), ReplyInbox::Added::Yes);
    ASSERT_TRUE(inbox_.take_reply(30000));
    EXPECT_TRUE(inbox_.silence()->silent());
    EXPECT_FALSE(inbox_.take_reply(std::nullopt));  // nor does a reply to no request of ours
    EXPECT_TRUE(inbox_.silence()->silent());
    // A lookup's reply does.
    ASSERT_EQ(add(30001, true), ReplyInbox::Added::Yes);
    ASSERT_TRUE(inbox_.take_reply(30001));
    EXPECT_FALSE(inbox_.silence()->silent());
    EXPECT_EQ(inbox_.silence()->silences(), 1u);
}

TEST_F(InboxSilence, ALostConnectionIsLeftToTheOutageGrace) {
    inbox_.link_lost();
    ASSERT_EQ(add(1, true), ReplyInbox::Added::Yes);
    // Restored, the window starts anew from the reconnection and the lookup fails by it.
    inbox_.link_restored();
    const auto got = outcomes_.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(1, RequestFailure::StoreSilent));
}

TEST(InboxTimeOut, TheSilenceNeverShortensNorReplacesTheTimeOut) {
    // A window longer than the time-out: lookups time out as before.
    ReplyInbox inbox("_INBOX.t.", 20ms, 10min);
    std::thread timer([&] { inbox.run_timer(); });
    Outcomes outcomes;
    auto handler = outcomes.handler(1);
    ASSERT_EQ(inbox.add(1, handler, true), ReplyInbox::Added::Yes);
    const auto got = outcomes.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(1, RequestFailure::TimedOut));
    EXPECT_FALSE(inbox.silence()->silent());
    inbox.close();
    timer.join();
}

TEST(InboxTimeOut, WithoutASilenceWindowLookupsOnlyTimeOut) {
    ReplyInbox inbox("_INBOX.t.", 50ms);
    std::thread timer([&] { inbox.run_timer(); });
    Outcomes outcomes;
    for (int id = 1; id <= 3; ++id) {
        auto handler = outcomes.handler(id);
        ASSERT_EQ(inbox.add(static_cast<std::uint64_t>(id), handler, true), ReplyInbox::Added::Yes);
    }
    const auto got = outcomes.wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [id, failure] : got) EXPECT_EQ(failure, RequestFailure::TimedOut) << id;
    EXPECT_FALSE(inbox.silence()->silent());
    EXPECT_EQ(inbox.silence()->silences(), 0u);
    inbox.close();
    timer.join();
}

}  // namespace
}  // namespace vellgard
