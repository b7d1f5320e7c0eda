// The refresh interval (VELLGARD_REFRESH_INTERVAL) through handle_auth_request against a real
// nats-server holding the bucket: which checks write, and what the metrics count.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/auth_handler.hpp"
#include "metrics/metrics.hpp"
#include "nats/connection.hpp"
#include "handler_request.hpp"
#include "served_bucket.hpp"
#include "waitable_count.hpp"
#include "session_store/rfc3339.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string record_seen(std::chrono::seconds ago) {
    const auto now = std::chrono::system_clock::now();
    return json{{"username", "u"},
                {"valid", true},
                {"atime", format_atime(to_instant(now - ago))},
                {"ctime", format_atime(to_instant(now - 1h))}}
        .dump();
}

IsoDuration duration(const char* text) { return std::get<IsoDuration>(parse_iso_duration(text)); }

// The value of one series line of the exposition, -1 when it is not there.
long series(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1;
    return std::stol(text.substr(at + name.size() + 2));
}

// The metrics, told of everything, and a count of the refreshes settled (left out, or written
// and ended), so that tests can wait for them.
class SettledRefreshes final : public RequestObserver {
public:
    explicit SettledRefreshes(std::shared_ptr<Metrics> metrics) : metrics_(std::move(metrics)) {}

    void answered(AuthOutcome outcome, std::chrono::steady_clock::duration took) override {
        metrics_->answered(outcome, took);
    }
    void lookup(std::chrono::steady_clock::duration took) override { metrics_->lookup(took); }
    void refresh(RefreshResult result) override {
        metrics_->refresh(result);
        settled(true);
    }
    void refresh_skipped() override {
        metrics_->refresh_skipped();
        settled(false);
    }
    bool wants_times() const override { return metrics_->wants_times(); }
    bool wants_decisions() const override { return false; }
    void decided(const DecidedRequest&) override {}
    void other_answer(unsigned status) override { metrics_->other_answer(status); }

    // Whether `count` refreshes have settled within 10 s.
    bool reach(int count) { return settled_.reach(count); }
    int ended() { return ended_.now(); }

private:
    void settled(bool ended) {
        if (ended) ended_.add();  // first: a test that has seen the settled count reads this one
        settled_.add();
    }

    const std::shared_ptr<Metrics> metrics_;
    test::WaitableCount settled_;
    test::WaitableCount ended_;
};

class RefreshIntervalTest : public ::testing::Test {
protected:
    // The state as start-up makes it with the interval `interval` (none: the variable unset).
    void start(std::optional<IsoDuration> interval) {
        ASSERT_TRUE(served_.start());
        auth_ = Auth{duration("PT30M"), duration("PT8H"), "key"};
        settings_ = std::make_shared<AuthSettings>(RequestSettings{auth_, kSpecifiedTokenSettings, interval});
        metrics_ = std::make_shared<Metrics>("test", OptionalSeries{.skipped_refreshes = interval.has_value()});
        observer_ = std::make_shared<SettledRefreshes>(metrics_);
        context_ = std::make_shared<const RequestContext>(
            RequestContext{.session_bucket = *served_.bucket,
                           .auth_settings = settings_,
                           .observer = observer_,
                           .refresh_memory = interval ? std::make_shared<RefreshMemory>() : nullptr});
    }
    void TearDown() override {
        // Requests and refreshes still under way hold the context themselves.
        context_.reset();
        served_.stop();
    }

    std::future<Answer> ask(const std::string& key) {
        return test::ask_handler(context_, "taliro-pmx-session=" + key, boost::asio::make_strand(io_));
    }
    // `count` checks of `key` at once, all answered 200; then every one of them has left out its
    // refresh or ended it.
    void check(const std::string& key, int count) {
        std::vector<std::future<Answer>> answers;
        for (int i = 0; i < count; ++i) answers.push_back(ask(key));
        for (auto& a : answers) {
            ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
            EXPECT_EQ(a.get().status, 200u);
        }
        checked_ += count;
        ASSERT_TRUE(observer_->reach(checked_));
    }
    long refreshes(const char* result) {
        return series(metrics_->exposition({}, {}), std::string("vellgard_refreshes_total{result=\"") + result + "\"}");
    }
    int refreshes_ended_now() { return observer_->ended(); }

    test::ServedBucket served_;
    test::NatsServer& server_ = served_.server;
    std::unique_ptr<test::StoreClient>& store_ = served_.store;
    boost::asio::io_context& io_ = served_.io;
    Auth auth_;
    std::shared_ptr<AuthSettings> settings_;
    std::shared_ptr<Metrics> metrics_;
    std::shared_ptr<SettledRefreshes> observer_;
    std::shared_ptr<const RequestContext> context_;
    int checked_ = 0;  // accepted checks asked so far
};

TEST_F(RefreshIntervalTest, OnlyAnAccessTimeOlderThanTheIntervalIsRewritten) {
    start(duration("PT1M"));
    const auto young = store_->put("young", record_seen(50s));
    const auto old = store_->put("old", record_seen(70s));
    check("young", 1);
    check("old", 1);
    const auto young_after = store_->get("young");
    const auto old_after = store_->changed_from("old", old);
    ASSERT_TRUE(young_after && old_after);
    EXPECT_EQ(young_after->revision, young);
    EXPECT_GT(old_after->revision, old);
    EXPECT_EQ(refreshes("skipped"), 1);
    EXPECT_EQ(refreshes("stored"), 1);
    // The rewritten record is young now: the next check leaves it too.
    check("old", 1);
    EXPECT_EQ(store_->get("old")->revision, old_after->revision);
    EXPECT_EQ(refreshes("skipped"), 2);
}

TEST_F(RefreshIntervalTest, ManyChecksOfOneSessionAtOnceMakeOneWriteAndNoConflict) {
    start(duration("PT1M"));
    const auto before = store_->put("page", record_seen(2min));
    check("page", 64);
    EXPECT_EQ(refreshes_ended_now(), 1);
    EXPECT_EQ(refreshes("stored"), 1);
    EXPECT_EQ(refreshes("conflict"), 0);
    EXPECT_EQ(refreshes("failed"), 0);
    EXPECT_EQ(refreshes("skipped"), 63);
    // The bucket's one write: the stream's next sequence.
    const auto after = store_->get("page");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, before + 1);
    // Once more, with the fresh record: none.
    check("page", 64);
    EXPECT_EQ(refreshes("skipped"), 127);
    EXPECT_EQ(store_->get("page")->revision, before + 1);
}

TEST_F(RefreshIntervalTest, WithoutTheIntervalEveryCheckWrites) {
    start(std::nullopt);
    auto revision = store_->put("s", record_seen(1s));
    for (int i = 0; i < 3; ++i) {
        check("s", 1);
        const auto after = store_->changed_from("s", revision);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->revision, revision + 1);
        revision = after->revision;
    }
    EXPECT_EQ(refreshes("stored"), 3);
    EXPECT_EQ(refreshes("skipped"), -1);
    // At once: each starts its write, one stores and the others lose their revision check.
    check("s", 16);
    EXPECT_EQ(refreshes_ended_now(), 3 + 16);
    EXPECT_EQ(refreshes("stored") + refreshes("conflict"), 3 + 16);
}

TEST_F(RefreshIntervalTest, ANewSnapshotTakesItsOwnInterval) {
    start(duration("PT1M"));
    const auto before = store_->put("s", record_seen(10s));
    check("s", 1);
    EXPECT_EQ(store_->get("s")->revision, before);
    settings_->replace(RequestSettings{auth_, kSpecifiedTokenSettings, duration("PT5S")});
    check("s", 1);
    EXPECT_GT(store_->changed_from("s", before)->revision, before);
    settings_->replace(RequestSettings{auth_, kSpecifiedTokenSettings, std::nullopt});
    const auto now = store_->get("s")->revision;
    check("s", 1);
    EXPECT_GT(store_->changed_from("s", now)->revision, now);
}

}  // namespace
}  // namespace vellgard
