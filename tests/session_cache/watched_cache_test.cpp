// The watched session cache against a real nats-server holding the bucket: changes of every kind
// reach the cache, and every doubt empties it and sends lookups to the store.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "eventually.hpp"
#include "nats/connection.hpp"
#include "served_bucket.hpp"
#include "session_cache/watched_cache.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

using test::eventually;

class WatchedCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(served_.start());
        connection_ = served_.bucket->connection();
        cache_ = WatchedCache::start(*served_.bucket, 1 << 20, io_);
        ASSERT_TRUE(eventually([this] { return cache_->vouched(); }));
    }
    void TearDown() override {
        if (cache_) cache_->stop();
        cache_.reset();
        connection_.reset();
        served_.stop();
    }

    LookupResult lookup(const std::string& key) {
        auto promise = std::make_shared<std::promise<LookupResult>>();
        auto result = promise->get_future();
        cache_->get_latest(key, boost::asio::make_strand(io_), [promise](LookupResult r) { promise->set_value(std::move(r)); });
        EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
        return result.get();
    }
    // The value a lookup answers, "absent" for none, "failed" for a failure.
    std::string value(const std::string& key) {
        const LookupResult r = lookup(key);
        if (r.status == LookupResult::Status::Failed) return "failed";
        if (r.status == LookupResult::Status::NotFound) return "absent";
        return r.entry.operation == Operation::Put ? r.entry.value : "marker";
    }
    // Looked up twice: the second answer comes from the cache.
    void cached(const std::string& key) {
        lookup(key);
        const auto hits = cache_->facts().hits;
        lookup(key);
        ASSERT_EQ(cache_->facts().hits, hits + 1) << key;
    }
    std::uint64_t resets(CacheReset cause) { return cache_->facts().resets[static_cast<std::size_t>(cause)]; }

    test::ServedBucket served_;
    test::NatsServer& server_ = served_.server;
    std::unique_ptr<test::StoreClient>& store_ = served_.store;
    boost::asio::io_context& io_ = served_.io;
    std::shared_ptr<NatsConnection> connection_;
    std::shared_ptr<WatchedCache> cache_;
};

TEST_F(WatchedCacheTest, EveryKindOfWriteReachesTheCachedEntry) {
    struct Case {
        const char* name;
        std::function<void(test::StoreClient&, const std::string&)> write;
        const char* after;
    };
    for (const Case& c : {Case{"put", [](test::StoreClient& s, const std::string& k) { s.put(k, "revoked"); }, "revoked"},
                          Case{"delete", [](test::StoreClient& s, const std::string& k) { s.erase(k); }, "marker"},
                          Case{"purge", [](test::StoreClient& s, const std::string& k) { s.purge(k); }, "marker"}}) {
        const std::string key = std::string("s-") + c.name;
        store_->put(key, "live");
        cached(key);
        EXPECT_EQ(value(key), "live");
        c.write(*store_, key);
        // Served from the cache all along: the change arrives through the watch.
        const auto misses = cache_->facts().misses;
        EXPECT_TRUE(eventually([&] { return value(key) == c.after; })) << c.name << ": " << value(key);
        EXPECT_EQ(cache_->facts().misses, misses) << c.name;
    }
    EXPECT_GT(cache_->facts().entries, 0u);
    EXPECT_TRUE(cache_->facts().lag_seconds);
}

TEST_F(WatchedCacheTest, AbsentKeysAreCachedUntilWritten) {
    EXPECT_EQ(value("new"), "absent");
    cached("new");
    store_->put("new", "created");
    EXPECT_TRUE(eventually([&] { return value("new") == "created"; }));
}

TEST_F(WatchedCacheTest, ALookupAnswerOlderThanAWatchedChangeNeverReplacesIt) {
    store_->put("s", "old");
    // A lookup whose answer waits in an io_context that runs only after the change has come.
    boost::asio::io_context held;
    const auto work = boost::asio::make_work_guard(held);
    std::optional<LookupResult> late;
    cache_->get_latest("s", held.get_executor(), [&late](LookupResult r) { late = std::move(r); });
    ASSERT_TRUE(eventually([&] { return connection_->pending() == 0; }));  // answered, waiting in `held`
    store_->put("s", "new");
    EXPECT_TRUE(eventually([&] { return value("s") == "new"; }));
    held.run_one_for(10s);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->entry.value, "old");
    // The older answer came last, and was not kept.
    const auto hits = cache_->facts().hits;
    EXPECT_EQ(value("s"), "new");
    EXPECT_EQ(cache_->facts().hits, hits + 1);
}

TEST_F(WatchedCacheTest, AnOversizedRecordIsAnsweredButNotCached) {
    const std::string big(SessionCache::kMaxCachedValue + 1, 'x');
    store_->put("big", big);
    const auto hits = cache_->facts().hits;
    EXPECT_EQ(value("big"), big);
    EXPECT_EQ(value("big"), big);
    EXPECT_EQ(cache_->facts().hits, hits);
}

TEST_F(WatchedCacheTest, APausedServerEmptiesTheCacheUntilTheWatchIsBack) {
    store_->put("s", "live");
    cached("s");
    server_.pause();
    // Past the window without a heartbeat: no longer vouched for, and emptied.
    EXPECT_TRUE(eventually([&] { return !cache_->vouched(); }));
    EXPECT_EQ(cache_->facts().entries, 0u);
    // Whichever is noticed first: no heartbeat, no answer of the leader, or the connection lost.
    EXPECT_GE(resets(CacheReset::Silence) + resets(CacheReset::LeaderSilent) + resets(CacheReset::Reconnect), 1u);
    server_.resume();
    EXPECT_TRUE(eventually([&] { return cache_->vouched(); }));
    // Read from the store again, then cached again.
    const auto misses = cache_->facts().misses;
    EXPECT_EQ(value("s"), "live");
    EXPECT_EQ(cache_->facts().misses, misses + 1);
    cached("s");
}

TEST_F(WatchedCacheTest, AReconnectEmptiesTheCache) {
    store_->put("s", "live");
    cached("s");
    store_.reset();
    server_.stop();
    EXPECT_TRUE(eventually([&] { return !cache_->vouched(); }));
    EXPECT_EQ(cache_->facts().entries, 0u);
    ASSERT_TRUE(server_.start()) << server_.log();
    EXPECT_TRUE(eventually([&] { return cache_->vouched(); }));
    EXPECT_GE(resets(CacheReset::Reconnect), 1u);
    // A write while the cache was away is seen: the cache began empty.
    store_ = std::make_unique<test::StoreClient>(server_.url());
    store_->put("s", "changed");
    EXPECT_TRUE(eventually([&] { return value("s") == "changed"; }));
    cached("s");
}

}  // namespace
}  // namespace vellgard
