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
#include "served_bucket.hpp"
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
    // Conflict is the one failure with a result of its own; the six others all count as Failed, so
    // a timeout and a lost connection look the same in the metrics.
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
        // The failure's number is printed because the loop would otherwise not tell which row of
        // the table broke.
        EXPECT_EQ(refresh_result(result), c.counted) << static_cast<int>(c.failure);
    }
}

class RefreshAgainstServer : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed start ends SetUp here and skips the test body, but TearDown still runs, then
        // with a null context_.
        ASSERT_TRUE(served_.start());
        metrics_ = std::make_shared<Metrics>("test");
        // The settings stay null because these tests call the bucket and refresh_atime directly,
        // never the request handler. The metrics are the observer, so each refresh result shows up
        // in the exposition.
        context_ = std::make_shared<const RequestContext>(RequestContext{*served_.bucket, nullptr, metrics_});
    }
    void TearDown() override {
        context_.reset();
        served_.stop();
    }

    // Waits (bounded) until the exposition holds `line`.
    bool counted(const std::string& line) {
        // 500 polls 20 ms apart: about 10 s before giving up.
        for (int i = 0; i < 500; ++i) {
            // The newlines on both sides make this a whole-line match: a line ending in "} 1" is
            // not found in one ending in "} 12".
            if (exposition().find("\n" + line + "\n") != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string exposition() const { return metrics_->exposition({}, {}); }

    // Declared before the references below, which bind to its members. store_ refers to the
    // unique_ptr itself, not to the client, so it follows whatever the pointer holds later.
    test::ServedBucket served_;
    test::NatsServer& server_ = served_.server;
    std::unique_ptr<test::StoreClient>& store_ = served_.store;
    boost::asio::io_context& io_ = served_.io;
    std::shared_ptr<Metrics> metrics_;
    std::shared_ptr<const RequestContext> context_;
};

TEST_F(RefreshAgainstServer, AWriteThatAnotherCameBeforeIsAConflict) {
    const std::string record = R"({"atime":"2020-01-01T00:00:00Z","ctime":"2020-01-01T00:00:00Z","username":"u","valid":true})";
    const auto read = store_->put("k", record);
    // Same bytes, new revision: the write below must lose by its revision, not by a difference in
    // content.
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

    // This stale refresh is the first to be counted: the direct update above also met a conflict
    // but told no observer, hence 1 and not 2.
    refresh_atime(context_, "k", nlohmann::json::parse(record), read, io_.get_executor());
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="conflict"} 1)")) << exposition();
    // Both stale writes were refused, so `newer` is still the key's current revision and this
    // refresh is stored.
    refresh_atime(context_, "k", nlohmann::json::parse(record), newer, io_.get_executor());
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="stored"} 1)")) << exposition();
    EXPECT_TRUE(counted(R"(vellgard_refreshes_total{result="failed"} 0)")) << exposition();
}

}  // namespace
}  // namespace vellgard
