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
    watch.last_heard = t0;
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
    EXPECT_TRUE(hear(watch, t0));
    EXPECT_FALSE(watch.silent);
    EXPECT_EQ(watch.last_heard, t0);
    EXPECT_FALSE(hear(watch, t0 - 1s));  // an earlier clock reading moves nothing back
    EXPECT_EQ(watch.last_heard, t0);
    EXPECT_EQ(admit_lookup(watch, 6, true), LookupAdmission::Send);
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
