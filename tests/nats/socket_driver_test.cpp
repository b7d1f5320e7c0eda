// The socket is written only by the driver's strand: a publish from any thread, and a
// reconnect's pending publishes, are buffered, and leave once the strand runs. Shown with the one
// serving thread held, against a real nats-server.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nats/nats.h>

#include "eventually.hpp"
#include "nats/connection.hpp"
#include "nats_server.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

// Larger than nats.c's default IO buffer (32 KiB), so that a publish that wrote in place when
// the buffer cannot hold it would show.
const std::string kLarge(64 * 1024, 'x');
constexpr const char* kSubject = "driver.test";

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition) {
    return test::eventually(condition, 20s);
}

class SocketDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.log();
        thread_ = std::thread([this] { io_.run(); });
        auto connected = connect_nats(server_.url(), io_);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NatsConnection>>(connected));
        connection_ = std::get<std::shared_ptr<NatsConnection>>(std::move(connected));
        // A client of nats.c's own threads, which receives what the service's connection sends.
        ASSERT_EQ(natsConnection_ConnectTo(&receiver_, server_.url().c_str()), NATS_OK);
        ASSERT_EQ(natsConnection_SubscribeSync(&subscription_, receiver_, kSubject), NATS_OK);
        ASSERT_EQ(natsConnection_Flush(receiver_), NATS_OK);
    }
    void TearDown() override {
        release();
        natsSubscription_Destroy(subscription_);
        natsConnection_Destroy(receiver_);
        connection_.reset();
        guard_.reset();
        if (thread_.joinable()) thread_.join();
    }

    // The one serving thread waits until release(): no handler of the driver runs meanwhile.
    void hold() {
        released_.emplace();
        std::promise<void> holding;
        boost::asio::post(io_, [&holding, released = released_->get_future().share()] {
            holding.set_value();
            released.wait();
        });
        holding.get_future().wait();
    }
    void release() {
        if (released_) released_->set_value();
        released_.reset();
    }

    // Bytes in the connection's buffer, not yet written to the socket.
    int buffered() const { return natsConnection_Buffered(connection_->native()); }

    // Whether the receiver gets one message of `size` bytes within 10 s.
    bool received(std::size_t size) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, subscription_, 10000) != NATS_OK) return false;
        const bool whole = static_cast<std::size_t>(natsMsg_GetDataLength(msg)) == size;
        natsMsg_Destroy(msg);
        return whole;
    }

    test::NatsServer server_;
    boost::asio::io_context io_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_;
    std::shared_ptr<NatsConnection> connection_;
    natsConnection* receiver_ = nullptr;
    natsSubscription* subscription_ = nullptr;
    std::optional<std::promise<void>> released_;
};

TEST_F(SocketDriverTest, PublishesFromAnyThreadAreBufferedForTheStrand) {
    hold();
    ASSERT_EQ(connection_->publish(kSubject, kLarge), NATS_OK);
    EXPECT_GE(buffered(), static_cast<int>(kLarge.size()));
    // A request, with and without a header, goes the same way (nobody answers them).
    const auto ignored = [](ReplyMessage, RequestFailure, std::string_view) {};
    connection_->request(kSubject, kLarge, NatsConnection::Header{"Test-Header", "7"}, ignored);
    connection_->request(kSubject, kLarge, std::nullopt, ignored);
    EXPECT_GE(buffered(), static_cast<int>(3 * kLarge.size()));
    // Nothing of it left on this thread: the server sees it once the strand runs.
    release();
    EXPECT_TRUE(received(kLarge.size()));
    EXPECT_TRUE(received(kLarge.size()));
    EXPECT_TRUE(received(kLarge.size()));
    EXPECT_TRUE(eventually([&] { return buffered() == 0; }));
}

// A reconnect sends the subscriptions and the publishes made while the connection was lost; the
// reconnect thread only buffers them, and the strand writes them.
TEST_F(SocketDriverTest, AReconnectsPendingPublishesAreBufferedForTheStrand) {
    server_.stop();
    ASSERT_TRUE(eventually([&] { return !connection_->connected(); }));
    ASSERT_EQ(connection_->publish(kSubject, kLarge), NATS_OK);  // into the reconnect's pending buffer
    hold();
    ASSERT_TRUE(server_.start()) << server_.log();
    // Connected: the reconnect has moved the pending publishes on.
    ASSERT_TRUE(eventually([&] { return connection_->connected(); }));
    EXPECT_GE(buffered(), static_cast<int>(kLarge.size()));
    release();
    EXPECT_TRUE(eventually([&] { return buffered() == 0; }));
}

}  // namespace
}  // namespace vellgard
