// Messages done with are held for a moment and freed in bulk: at once when a batch is full or
// holds a megabyte, otherwise by the timer; a ReplyMessage hands its message over exactly once.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "nats/retired_messages.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

natsMsg* message(std::size_t size) {
    natsMsg* msg = nullptr;
    const std::string data(size, 'x');
    EXPECT_EQ(natsMsg_Create(&msg, "a.subject", nullptr, data.data(), static_cast<int>(data.size())), NATS_OK);
    return msg;
}

// The io_context runs only inside freed(): until then no timer can free what the test counts.
class Retired : public ::testing::Test {
protected:
    // nats.c frees messages on its own collector thread, which opening the library starts.
    static void SetUpTestSuite() { ASSERT_EQ(nats_Open(-1), NATS_OK); }

    // Whether the messages held drop to none within 10 s of running the io_context (the timer's
    // moment is 100 ms).
    bool freed() {
        for (int i = 0; i < 500 && retired_->held() != 0; ++i) {
            io_.restart();
            io_.run_for(20ms);
        }
        return retired_->held() == 0;
    }

    boost::asio::io_context io_;
    std::shared_ptr<RetiredMessages> retired_ = std::make_shared<RetiredMessages>(io_);
};

TEST_F(Retired, HeldUntilTheBatchOrTheSizeIsFullOrTheTimerComes) {
    const struct {
        const char* what;
        std::size_t count;
        std::size_t size;  // bytes of data of each
        std::size_t held;  // right after they were added
    } cases[] = {
        {"one small message", 1, 10, 1},
        {"a batch less one", RetiredMessages::kBatch - 1, 10, RetiredMessages::kBatch - 1},
        {"a full batch", RetiredMessages::kBatch, 10, 0},
        {"a megabyte in one message", 1, RetiredMessages::kMaxBytes, 0},
        {"a megabyte in a few", 4, RetiredMessages::kMaxBytes / 4, 0},
        {"less than a megabyte in a few", 3, RetiredMessages::kMaxBytes / 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<natsMsg*> messages;
        for (std::size_t i = 0; i < c.count; ++i) messages.push_back(message(c.size));
        retired_->add(messages);
        EXPECT_EQ(retired_->held(), c.held);
        EXPECT_TRUE(freed()) << retired_->held() << " still held";
    }
}

TEST_F(Retired, AReplyMessageHandsItsMessageOverOnce) {
    ReplyMessage first(message(10), retired_);
    ASSERT_TRUE(first);
    ReplyMessage second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): moved from, it holds nothing
    first.reset();
    EXPECT_EQ(retired_->held(), 0u);

    ReplyMessage third;
    third = std::move(second);
    EXPECT_EQ(retired_->held(), 0u);
    third = ReplyMessage(message(10), retired_);  // the one it held goes to the retired messages
    EXPECT_EQ(retired_->held(), 1u);
    third.reset();
    third.reset();
    EXPECT_EQ(retired_->held(), 2u);
    EXPECT_TRUE(freed());
}

TEST_F(Retired, WhatIsHeldIsFreedWithTheCollection) {
    retired_->add(std::vector<natsMsg*>{message(10), message(10)});
    EXPECT_EQ(retired_->held(), 2u);
    retired_.reset();  // the timer's handler holds it until the io_context goes; the sanitizers see a leak otherwise
}

}  // namespace
}  // namespace vellgard
