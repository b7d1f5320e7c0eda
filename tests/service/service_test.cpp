// handle_auth_request and refresh_atime against a real nats-server holding the bucket.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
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
#include "main/refresh.hpp"
#include "nats/connection.hpp"
#include "handler_request.hpp"
#include "served_bucket.hpp"
#include "waitable_count.hpp"
#include "signing/base64url.hpp"
#include "signing/signature.hpp"
#include "session_store/rfc3339.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Stored records go through the request handler against a live nats-server, and the tests judge
// both the Answer and what the bucket holds afterwards. Records are aged relative to the present
// and measured against an idle limit of 30 minutes and an absolute limit of 8 hours. An answer is
// produced on one of two io_ threads and reaches the test through a promise, while the refresh of
// the access time lands later, so the tests compare revisions, by polling or after a sleep.
// TearDown drops the state and the work guard before it joins the threads.
std::string iso_ago(std::chrono::seconds ago) {
    return format_atime(to_instant(std::chrono::system_clock::now() - ago));
}

// Whether the answer's token is signed HS256 under `key`.
bool signed_under(const Answer& answer, const std::string& key) {
    const std::string token = answer.authorization.substr(std::string_view("Vexor ").size());
    const auto dot = token.rfind('.');
    unsigned char mac[kHs256Size];
    if (dot == std::string::npos || !hmac_sha256(key, token.substr(0, dot), mac)) return false;
    return token.substr(dot + 1) == base64url(std::string_view(reinterpret_cast<const char*>(mac), sizeof mac));
}

// The inner {"a", "b"} becomes an array: nlohmann builds an object only when each element is
// itself a pair that starts with a string, as in the outer list.
std::string record(const std::string& user, bool valid, const std::string& atime, const std::string& ctime) {
    return json{{"username", user}, {"valid", valid}, {"atime", atime}, {"ctime", ctime}, {"roles", {"a", "b"}}}.dump();
}

// Told of every refresh that ended, so that tests can wait for them.
class RefreshesEnded final : public NoRequestObserver {
public:
    void refresh(RefreshResult) override { ended_.add(); }
    // Whether `count` refreshes have ended within 10 s.
    bool reach(int count) { return ended_.reach(count); }
    int now() { return ended_.now(); }

private:
    test::WaitableCount ended_;
};

class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(served_.start());
        auth_.idle_timeout = std::get<IsoDuration>(parse_iso_duration("PT30M"));
        auth_.absolute_timeout = std::get<IsoDuration>(parse_iso_duration("PT8H"));
        auth_.vexor_psk = "key";
        settings_ = std::make_shared<AuthSettings>(RequestSettings{auth_});
        context_ = std::make_shared<const RequestContext>(RequestContext{*served_.bucket, settings_, refreshes_});
    }
    void TearDown() override {
        // Requests and refreshes still under way hold the context themselves.
        context_.reset();
        served_.stop();
    }

    // One request through the handler, as a connection would make it, on its own strand unless
    // one is given.
    std::future<Answer> ask(const std::string& cookie_header, const boost::asio::any_io_executor& executor = {}) {
        return test::ask_handler(context_, cookie_header, executor ? executor : boost::asio::make_strand(io_));
    }
    Answer ask_now(const std::string& key, const boost::asio::any_io_executor& executor = {}) {
        auto f = ask("taliro-pmx-session=" + key, executor);
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }
    // Returns once every handler posted to `strand` before has run to its end.
    void settle(const boost::asio::any_io_executor& strand) {
        std::promise<void> reached;
        boost::asio::post(strand, [&reached] { reached.set_value(); });
        EXPECT_EQ(reached.get_future().wait_for(10s), std::future_status::ready);
    }

    // Whether `count` refreshes have ended within 10 s; the count itself either way.
    bool refreshes_ended(int count) { return refreshes_->reach(count); }
    int refreshes_ended_now() { return refreshes_->now(); }

    test::ServedBucket served_;
    test::NatsServer& server_ = served_.server;
    std::unique_ptr<test::StoreClient>& store_ = served_.store;
    boost::asio::io_context& io_ = served_.io;
    Auth auth_;
    std::shared_ptr<AuthSettings> settings_;
    const std::shared_ptr<RefreshesEnded> refreshes_ = std::make_shared<RefreshesEnded>();
    std::shared_ptr<const RequestContext> context_;
};

TEST_F(ServiceTest, AcceptedRequestRefreshesOnlyTheAccessTime) {
    const std::string stored = json{{"username", "alice"}, {"valid", true}, {"atime", iso_ago(60s)},
                                    {"ctime", iso_ago(3600s)}, {"roles", {"a", "b"}}}.dump(2);
    const auto rev = store_->put("s1", stored);
    const Instant asked = to_instant(std::chrono::system_clock::now());

    const Answer answer = ask_now("s1");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.authorization.rfind("Vexor ", 0), 0u);

    const auto after = store_->changed_from("s1", rev);
    ASSERT_TRUE(after);
    EXPECT_GT(after->revision, rev);
    const json old_record = json::parse(stored), new_record = json::parse(after->value);
    EXPECT_EQ(after->value, new_record.dump()) << "written compact, members sorted";
    for (const char* member : {"username", "valid", "ctime", "roles"}) EXPECT_EQ(new_record[member], old_record[member]);
    const std::string atime = new_record["atime"];
    EXPECT_EQ(atime.substr(atime.size() - 6), "+00:00");
    const auto parsed = parse_rfc3339(atime);
    ASSERT_TRUE(parsed);
    EXPECT_GE(parsed->instant, asked);
}

TEST_F(ServiceTest, AnswerNotTakenStartsNoRefresh) {
    const auto left_rev = store_->put("left", record("u", true, iso_ago(60s), iso_ago(1h)));
    const auto stays_rev = store_->put("stays", record("u", true, iso_ago(60s), iso_ago(1h)));
    // The connection's client has gone: it does not take the answer.
    std::promise<Answer> given;
    const std::string_view headers[] = {"taliro-pmx-session=left"};
    handle_auth_request(context_, headers, boost::asio::make_strand(io_), [&given](Answer a) {
        given.set_value(std::move(a));
        return false;
    });
    auto answer = given.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get().status, 200u);
    // A refresh of "left" would have been sent before this request was even asked.
    EXPECT_EQ(ask_now("stays").status, 200u);
    const auto stays = store_->changed_from("stays", stays_rev);
    ASSERT_TRUE(stays);
    EXPECT_GT(stays->revision, stays_rev);
    const auto left = store_->get("left");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->revision, left_rev);
}

TEST_F(ServiceTest, RefusedRequestsLeaveTheRecordAlone) {
    struct Case {
        const char* key;
        std::string value;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"idle", record("u", true, iso_ago(31min), iso_ago(1h)), "Expired session"},
        {"old", record("u", true, iso_ago(1s), iso_ago(9h)), "Expired session"},
        {"invalid", record("u", false, iso_ago(1s), iso_ago(1h)), ""},
        {"defective", R"({"username":"u","valid":true,"atime":"yesterday","ctime":"today"})", ""},
    };
    // All on one strand, then an accepted request: a refresh started by a refused request would
    // be sent before the accepted one's lookup, so it has been written once that one's refresh
    // has ended.
    const boost::asio::any_io_executor strand = boost::asio::make_strand(io_);
    std::vector<std::uint64_t> revisions;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        revisions.push_back(store_->put(c.key, c.value));
        const Answer answer = ask_now(c.key, strand);
        EXPECT_EQ(answer.status, 401u);
        EXPECT_EQ(answer.body, c.body);
        EXPECT_TRUE(answer.authorization.empty());
    }
    store_->put("live", record("u", true, iso_ago(1s), iso_ago(1h)));
    settle(strand);
    EXPECT_EQ(ask_now("live", strand).status, 200u);
    ASSERT_TRUE(refreshes_ended(1));
    EXPECT_EQ(refreshes_ended_now(), 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].key);
        const auto after = store_->get(cases[i].key);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->revision, revisions[i]);
    }
    store_->put("gone", record("u", true, iso_ago(1s), iso_ago(1h)));
    store_->erase("gone");
    EXPECT_EQ(ask_now("gone").status, 401u);
    EXPECT_EQ(ask_now("missing").status, 401u);
    EXPECT_FALSE(store_->get("gone"));
}

TEST_F(ServiceTest, RefreshNeverOverwritesANewerRecordOrRecreatesADeletedOne) {
    const std::string live = record("u", true, iso_ago(1s), iso_ago(1h));
    const auto read_rev = store_->put("changed", live);
    const std::string newer = record("u", false, iso_ago(1s), iso_ago(1h));
    const auto newer_rev = store_->put("changed", newer);  // another component invalidates it
    const auto deleted_rev = store_->put("deleted", live);
    store_->erase("deleted");

    refresh_atime(context_, "changed", json::parse(live), read_rev, io_.get_executor());
    refresh_atime(context_, "deleted", json::parse(live), deleted_rev, io_.get_executor());
    ASSERT_TRUE(refreshes_ended(2));

    const auto after = store_->get("changed");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->revision, newer_rev);
    EXPECT_EQ(after->value, newer);
    EXPECT_FALSE(store_->get("deleted"));
}

TEST_F(ServiceTest, ConcurrentRequestsOfOneSessionLeaveOneWellFormedRecord) {
    const auto rev = store_->put("busy", record("u", true, iso_ago(5s), iso_ago(1h)));
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 64; ++i) answers.push_back(ask("taliro-pmx-session=busy"));
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(a.get().status, 200u);
    }
    // Every accepted request starts one refresh; one of them wins, the others meet a conflict.
    ASSERT_TRUE(refreshes_ended(64)) << refreshes_ended_now();
    const auto after = store_->get("busy");
    ASSERT_TRUE(after);
    EXPECT_GT(after->revision, rev);
    const json r = json::parse(after->value);
    EXPECT_EQ(r.size(), 5u);
    EXPECT_TRUE(parse_rfc3339(r["atime"].get<std::string>()));
    EXPECT_EQ(r["username"], "u");
}

TEST_F(ServiceTest, StoppedServerIsRefusedWithinTheTimeOutAndAcceptedOnceBack) {
    store_->put("s", record("u", true, iso_ago(1s), iso_ago(1h)));
    // Shows the path working first, so the 401s below come from the stopped server.
    ASSERT_EQ(ask_now("s").status, 200u);
    store_.reset();
    server_.stop();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 20; ++i) answers.push_back(ask("taliro-pmx-session=s"));
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(8s), std::future_status::ready);
        EXPECT_EQ(a.get().status, 401u);
    }
    // Twenty lookups that each waited about 5 s in turn would need 100 s; staying below 7 s shows
    // that they time out side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);

    ASSERT_TRUE(server_.start()) << server_.log();
    unsigned status = 0;
    // The connection comes back in the background, so early attempts may still be refused; the
    // loop ends at the first 200.
    for (int i = 0; i < 50 && status != 200; ++i) {
        status = ask_now("s").status;
        if (status != 200) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 200u);
}

}  // namespace
}  // namespace vellgard

namespace vellgard {
namespace {

// A reload while a request waits for its lookup: that request is decided with the settings it was
// read with, every later one with the new settings.
TEST_F(ServiceTest, RequestKeepsTheSettingsItWasReadWith) {
    store_->put("s", record("u", true, iso_ago(1s), iso_ago(1h)));
    // The lookup's completion waits in an io_context that runs only once the reload is done.
    boost::asio::io_context held;
    const auto work = boost::asio::make_work_guard(held);
    auto before = ask("taliro-pmx-session=s", held.get_executor());
    Auth next = auth_;
    next.vexor_psk = "the key after the reload";
    settings_->replace(RequestSettings{next});
    held.run_one_for(10s);
    ASSERT_EQ(before.wait_for(0s), std::future_status::ready);
    const Answer old_answer = before.get();
    ASSERT_EQ(old_answer.status, 200u);
    EXPECT_TRUE(signed_under(old_answer, auth_.vexor_psk));
    // Its refresh completes there too, before `held` goes.
    held.run_one_for(10s);
    ASSERT_TRUE(refreshes_ended(1));

    const Answer new_answer = ask_now("s");
    ASSERT_EQ(new_answer.status, 200u);
    EXPECT_TRUE(signed_under(new_answer, next.vexor_psk));
    EXPECT_FALSE(signed_under(new_answer, auth_.vexor_psk));
}

// Reloads on one thread while requests are read on the serving threads: every request takes one
// whole snapshot, so each answer is signed under one of the two keys.
TEST_F(ServiceTest, RequestsReadDuringReloadsAreSignedUnderOneWholeSnapshot) {
    store_->put("s", record("u", true, iso_ago(1s), iso_ago(1h)));
    Auth next = auth_;
    next.vexor_psk = "the key after the reload";
    std::atomic<bool> done{false};
    std::thread reloader([&] {
        for (int i = 0; !done.load(); ++i) settings_->replace(RequestSettings{i % 2 ? auth_ : next});
    });
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < 200; ++i) answers.push_back(ask("taliro-pmx-session=s"));
    for (auto& a : answers) {
        ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
        const Answer answer = a.get();
        ASSERT_EQ(answer.status, 200u);
        EXPECT_TRUE(signed_under(answer, auth_.vexor_psk) || signed_under(answer, next.vexor_psk));
    }
    done = true;
    reloader.join();
    ASSERT_TRUE(refreshes_ended(200)) << refreshes_ended_now();
}

}  // namespace
}  // namespace vellgard
