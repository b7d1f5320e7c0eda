// Every request of the inbox gets its handler called exactly once, whichever of its reply, its
// time-out, the inbox's close and the connection's loss comes first, and not again for the others.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nats/reply_inbox.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

enum class Event { Reply, TimeOut, Close, Lost };

const char* name(Event e) {
    switch (e) {
    case Event::Reply: return "reply";
    case Event::TimeOut: return "time-out";
    case Event::Close: return "close";
    case Event::Lost: return "loss";
    }
    return "?";
}

RequestFailure failure_of(Event e) {
    switch (e) {
    case Event::Reply: return RequestFailure::None;
    case Event::TimeOut: return RequestFailure::TimedOut;
    case Event::Close: return RequestFailure::ConnectionClosed;
    case Event::Lost: return RequestFailure::ConnectionLost;
    }
    return RequestFailure::PublishFailed;
}

constexpr std::uint64_t kRequest = 1;
constexpr std::uint64_t kLater = 2;  // sent after kRequest: its time-out comes after kRequest's

// An inbox whose time-out thread starts only when a time-out is to come, so that nothing times
// out before the event that a case puts first.
class Inbox {
public:
    Inbox() : inbox_("_INBOX.t.x.", 1ms) {}
    ~Inbox() {
        inbox_.close();
        if (timer_.joinable()) timer_.join();
    }

    ReplyInbox::Added add(std::uint64_t token) {
        ReplyInbox::Handler handler = [this, token](ReplyMessage, RequestFailure failure, std::string_view) {
            {
                std::lock_guard lock(mutex_);
                got_.push_back({token, failure});
            }
            changed_.notify_all();
        };
        return inbox_.add(token, handler);
    }

    void happen(Event e) {
        switch (e) {
        case Event::Reply:  // as the connection's reader hands a reply on
            if (auto handler = inbox_.take_reply(kRequest)) invoke(handler, {}, RequestFailure::None, {});
            break;
        case Event::TimeOut:
            if (!timer_.joinable()) timer_ = std::thread([this] { inbox_.run_timer(); });
            // Deadlines come in the order of sending: once the later request has timed out, the
            // first one's deadline has been dealt with too. A closed inbox times nothing out.
            if (add(kLater) == ReplyInbox::Added::Yes) {
                ASSERT_TRUE(reached(kLater)) << "no time-out";
            }
            break;
        case Event::Close:  // as the connection closes
            for (auto& handler : inbox_.close()) invoke(handler, {}, RequestFailure::ConnectionClosed, "connection closed");
            break;
        case Event::Lost:
            inbox_.fail_all_lost();
            break;
        }
    }

    // What the first request's handler got, in order.
    std::vector<RequestFailure> outcomes() {
        std::lock_guard lock(mutex_);
        std::vector<RequestFailure> result;
        for (const auto& [token, failure] : got_)
            if (token == kRequest) result.push_back(failure);
        return result;
    }
    std::size_t waiting() const { return inbox_.waiting_count(); }

private:
    bool reached(std::uint64_t token) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            for (const auto& got : got_)
                if (got.first == token) return true;
            return false;
        });
    }

    ReplyInbox inbox_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::uint64_t, RequestFailure>> got_;
    std::thread timer_;
};

TEST(ReplyInbox, EachRequestEndsExactlyOnceWhateverComesFirst) {
    const Event all[] = {Event::Reply, Event::TimeOut, Event::Close, Event::Lost};
    for (const Event first : all) {
        for (const Event second : all) {
            if (second == first) continue;
            for (const Event third : all) {
                if (third == first || third == second) continue;
                SCOPED_TRACE(std::string(name(first)) + ", then " + name(second) + ", then " + name(third));
                Inbox inbox;
                ASSERT_EQ(inbox.add(kRequest), ReplyInbox::Added::Yes);
                inbox.happen(first);
                inbox.happen(second);
                inbox.happen(third);
                EXPECT_EQ(inbox.outcomes(), std::vector<RequestFailure>{failure_of(first)});
                EXPECT_EQ(inbox.waiting(), 0u);
            }
        }
    }
}

TEST(ReplyInbox, AClosedInboxTakesNoRequestAndLeavesTheHandlerToTheCaller) {
    ReplyInbox inbox("_INBOX.t.x.", 10min);
    EXPECT_TRUE(inbox.close().empty());
    bool called = false;
    ReplyInbox::Handler handler = [&called](ReplyMessage, RequestFailure, std::string_view) { called = true; };
    EXPECT_EQ(inbox.add(kRequest, handler), ReplyInbox::Added::Closed);
    ASSERT_TRUE(handler);  // not moved in: the caller fails the request itself
    EXPECT_FALSE(called);
    EXPECT_EQ(inbox.waiting_count(), 0u);
    EXPECT_FALSE(inbox.take_reply(kRequest));
}

TEST(ReplyInbox, TokensOfItsOwnReplySubjectsOnly) {
    const ReplyInbox inbox("_INBOX.vellgard.abc.", 10min);
    const struct {
        const char* subject;
        std::optional<std::uint64_t> token;
    } cases[] = {
        {"_INBOX.vellgard.abc.1", 1},
        {"_INBOX.vellgard.abc.00000000000000000042", 42},
        {"_INBOX.vellgard.abc.18446744073709551615", 18446744073709551615u},
        {"_INBOX.vellgard.abc.18446744073709551616", std::nullopt},  // over 64 bits
        {"_INBOX.vellgard.abc.0", std::nullopt},
        {"_INBOX.vellgard.abc.", std::nullopt},
        {"_INBOX.vellgard.abc.1x", std::nullopt},
        {"_INBOX.vellgard.abc.-1", std::nullopt},
        {"_INBOX.vellgard.abd.1", std::nullopt},
        {"_INBOX.other.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(inbox.token_of(c.subject), c.token) << c.subject;
}

TEST(ReplyInbox, ReplySubjectsOfOneLengthThatGiveTheirTokenBack) {
    const ReplyInbox inbox("_INBOX.vellgard.abc.", 10min);
    EXPECT_EQ(inbox.reply_subject(42), "_INBOX.vellgard.abc.00000000000000000042");
    for (const std::uint64_t token : {std::uint64_t{1}, std::uint64_t{42}, std::uint64_t{18446744073709551615u}}) {
        const std::string subject = inbox.reply_subject(token);
        EXPECT_EQ(subject.size(), inbox.prefix.size() + ReplyInbox::kTokenDigits) << subject;
        EXPECT_EQ(inbox.token_of(subject), token) << subject;
    }
}

}  // namespace
}  // namespace vellgard
