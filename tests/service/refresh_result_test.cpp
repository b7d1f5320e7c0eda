// The refresh's results as the metrics count them: a write that another came before is a
// conflict by JetStream's error code, against a real nats-server.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/refresh.hpp"
#include "metrics/metrics.hpp"
#include "nats/connection.hpp"
#include "nats_server.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

TEST(RefreshResult, EachStoreFailureCountsUnderOneResult) {
    struct Case {
        bool ok;
        StoreFailure failure;
        RefreshResult counted;
    };
    const Case cases[] = {
        {true, StoreFailure::None, RefreshResult::Stored},
        {false, StoreFailure::Conflict, RefreshResult::Conflict},
        {false, StoreFailure::ApiError, RefreshResult::Failed},
        {false, StoreFailure::TimedOut, RefreshResult::Failed},
        {false, StoreFailure::NoResponders, RefreshResult::Failed},
        {false, StoreFailure::ConnectionClosed, RefreshResult::Failed},
        {false, StoreFailure::ConnectionLost, RefreshResult::Failed},
        {false, StoreFailure::InvalidKey, RefreshResult::Failed},
    };
    for (const auto& c : cases) {
        UpdateResult result;
        result.ok = c.ok;
        result.failure = c.failure;
        // The text plays no part: a conflict's text with another reason is no conflict.
        result.error = "wrong last sequence: 12 (error code 10071)";
        EXPECT_EQ(refresh_result(result), c.counted) << static_cast<int>(c.failure);
    }
}

class RefreshAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start()) << server_.log();
        store_ = std::make_unique<test::StoreClient>(server_.url());
        store_->create_bucket(true);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        auto connection = connect_nats(server_.url(), io_);
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NatsConnection>>(connection));
        auto bucket = SessionBucket::acquire(std::get<std::shared_ptr<NatsConnection>>(connection), "sessions");
        ASSERT_TRUE(std::holds_alternative<SessionBucket>(bucket));
        metrics_ = std::make_shared<Metrics>("test");
        context_ = std::make_shared<const RequestContext>(RequestContext{std::get<SessionBucket>(bucket), nullptr, metrics_});
    }
    void TearDown() override {
        context_.reset();
        guard_.reset();
        for (auto& t : threads_) t.join();
    }

    // Waits (bounded) until the exposition holds `line`.
    bool counted(const std::string& line) {
        for (int i = 0; i < 500; ++i) {
            if (exposition().find("\n" + line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string exposition() const { return metrics_->exposition({}, {}); }

    test::NatsServer server_;
    std::unique_ptr<test::StoreClient> store_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
    std::vector<std::thread> threads_;
    std::shared_ptr<Metrics> metrics_;
    std::shared_ptr<const RequestContext> context_;
};

TEST_F(RefreshAgainstServer, AWriteThatAnotherCameBeforeIsAConflict) {
    const std::string record = R"({"atime":"2020-01-01T00:00:00Z","ctime":"2020-01-01T00:00:00Z","username":"u","valid":true})";
    const auto read = store_->put("k", record);
    const auto newer = store_->put("k", record);  // written by someone else after our read

    // The bucket's own result: the reason and JetStream's code, the server's text for the log.
    std::promise<UpdateResult> updated;
    context_->session_bucket.update("k", record, read, io_.get_executor(),
                                  [&updated](UpdateResult r) { updated.set_value(std::move(r)); });
    auto result = updated.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    const UpdateResult conflict = result.get();
    EXPECT_FALSE(conflict.ok);
    EXPECT_EQ(conflict.failure, StoreFailure::Conflict);
    EXPECT_EQ(conflict.api_code, kJsWrongLastSequence);
    EXPECT_FALSE(conflict.error.empty());

    refresh_atime(context_, "k", nlohmann::json::parse(record), read, io_.get_executor());
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="conflict"} 1)")) << exposition();
    refresh_atime(context_, "k", nlohmann::json::parse(record), newer, io_.get_executor());
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="stored"} 1)")) << exposition();
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="failed"} 0)")) << exposition();
}

}  // namespace
}  // namespace vellgard
