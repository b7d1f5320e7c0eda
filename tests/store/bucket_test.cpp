// The session bucket against a real nats-server: connect, acquire, lookups and conditional
// updates, many requests at once, and a server that stops, hangs or restarts.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "nats_server.hpp"
#include "nats/connection.hpp"
#include "nats/connection_events.hpp"
#include "session_store/session_bucket.hpp"
#include "session_store/session_key.hpp"
#include "store_client.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;
using test::NatsServer;
using test::StoreClient;
using Status = LookupResult::Status;

// An io_context run by one thread of its own: completions must arrive on that thread.
class Executor {
public:
    // Members are initialised in the order of their declaration: the guard must exist before the
    // thread enters run(), which would otherwise return at once for lack of work.
    Executor() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    // Dropping the guard lets run() return only after the completions already posted have run, so
    // none is lost by the join.
    ~Executor() {
        guard_.reset();
        thread_.join();
    }
    boost::asio::any_io_executor get() { return io_.get_executor(); }
    boost::asio::io_context& io() { return io_; }
    std::thread::id thread_id() const { return thread_.get_id(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// Counts completions of many requests and whether each ran on the executor's thread.
template <class Result>
class Completions {
public:
    explicit Completions(std::thread::id expected) : expected_(expected) {}

    // Returns the callback for one request. It holds a plain pointer to this object, which
    // therefore has to outlive the request. The table grows under the lock because completions of
    // earlier slots may be writing to it: slot(5) on an empty table makes six entries.
    std::function<void(Result)> slot(std::size_t index) {
        {
            std::lock_guard lock(mutex_);
            if (results_.size() <= index) results_.resize(index + 1);
        }
        return [this, index](Result result) {
            std::lock_guard lock(mutex_);
            // Counted here rather than checked, so that the test thread can report it once through
            // off_thread().
            if (std::this_thread::get_id() != expected_) ++off_thread_;
            results_[index] = std::move(result);
            ++done_;
            // Notified with the mutex held: a waiter cannot return from wait(), and perhaps
            // destroy this object, while the callback is still using changed_.
            changed_.notify_all();
        };
    }
    // False when not all of `count` completed within the time.
    bool wait(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_ >= count; });
    }
    std::size_t off_thread() const {
        std::lock_guard lock(mutex_);
        return off_thread_;
    }
    // Hands out a copy, so callers read it without the lock. Slots whose request has not completed
    // are empty, and an entry may be dereferenced only after wait() has returned true for the full
    // count.
    std::vector<std::optional<Result>> results() const {
        std::lock_guard lock(mutex_);
        return results_;
    }

private:
    std::thread::id expected_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::optional<Result>> results_;
    std::size_t done_ = 0;
    std::size_t off_thread_ = 0;
};

// Sends standard output to a file for as long as it lives.
class CapturedStdout {
public:
    // Works on the file descriptor, so it catches whatever the process writes to standard output,
    // by whichever stream. The flush sends text buffered earlier to the old target first. The
    // process id in the name keeps test processes running at the same time apart.
    CapturedStdout() : path_((std::filesystem::temp_directory_path() / ("vellgard-stdout." + std::to_string(::getpid()))).string()) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedStdout() {
        // Text still in the buffer belongs to the file, so it is flushed before the saved
        // descriptor takes its place again.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::filesystem::remove(path_);
    }
    // Can be called repeatedly: each call flushes, opens the file anew and returns everything
    // captured since the start.
    std::string text() const {
        std::fflush(stdout);
        std::ifstream in(path_);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    std::string path_;
    int saved_ = -1;
};

// Returns once nats.c has run every connection callback posted before the call: they run in
// order on its one callback thread, so a connection's closed callback, posted now, runs after
// them. False when it does not come within 10 s.
bool nats_callbacks_run(const std::string& url) {
    natsOptions* options = nullptr;
    natsConnection* nc = nullptr;
    std::promise<void> closed;
    auto done = closed.get_future();
    const auto on_closed = [](natsConnection*, void* closure) { static_cast<std::promise<void>*>(closure)->set_value(); };
    bool ok = natsOptions_Create(&options) == NATS_OK && natsOptions_SetURL(options, url.c_str()) == NATS_OK &&
              natsOptions_SetClosedCB(options, on_closed, &closed) == NATS_OK &&
              natsConnection_Connect(&nc, options) == NATS_OK;
    natsOptions_Destroy(options);
    if (!ok) return false;
    natsConnection_Destroy(nc);
    return done.wait_for(10s) == std::future_status::ready;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << server.log(); }

    // ASSERT_ macros work only in functions returning void, so a failure is recorded here and
    // answered with a null pointer, which callers check before going on.
    std::shared_ptr<NatsConnection> connect() {
        auto connected = connect_nats(server.url(), executor.io());
        if (auto* error = std::get_if<StartupError>(&connected)) {
            ADD_FAILURE() << error->text;
            return nullptr;
        }
        return std::get<std::shared_ptr<NatsConnection>>(std::move(connected));
    }

    // One lookup, waited for; a lookup that never completes fails the test.
    LookupResult lookup(const SessionBucket& bucket, std::string_view key) {
        Completions<LookupResult> completions(executor.thread_id());
        bucket.get_latest(key, executor.get(), completions.slot(0));
        if (!completions.wait(1, 10s)) {
            ADD_FAILURE() << "lookup of " << key.substr(0, 40) << " did not complete";
            return {};
        }
        EXPECT_EQ(completions.off_thread(), 0u) << "completion ran outside the executor";
        // The slot is filled, since wait(1) succeeded; the result is copied out before the
        // temporary vector goes.
        return *completions.results()[0];
    }

    // The counterpart of lookup() for a write that applies only over `revision`. The key is cut to
    // 40 characters in the message, as some tests pass keys of 10 KiB.
    UpdateResult update(const SessionBucket& bucket, std::string_view key, std::string_view value,
                        std::uint64_t revision) {
        Completions<UpdateResult> completions(executor.thread_id());
        bucket.update(key, value, revision, executor.get(), completions.slot(0));
        if (!completions.wait(1, 10s)) {
            ADD_FAILURE() << "update of " << key.substr(0, 40) << " did not complete";
            return {};
        }
        EXPECT_EQ(completions.off_thread(), 0u) << "completion ran outside the executor";
        return *completions.results()[0];
    }

    // Reads the connection's count of outgoing messages; equal values before and after a step show
    // that the step sent nothing.
    static std::uint64_t messages_sent(const NatsConnection& connection) {
        natsStatistics* stats = nullptr;
        natsStatistics_Create(&stats);
        natsConnection_GetStats(connection.native(), stats);
        std::uint64_t out = 0;
        natsStatistics_GetCounts(stats, nullptr, nullptr, &out, nullptr, nullptr);
        natsStatistics_Destroy(stats);
        return out;
    }

    Executor executor;  // first: completions are posted to it until the connection is gone
    NatsServer server;
};

// ---------------------------------------------------------------------------------------------
// Start-up

TEST_F(StoreTest, ConnectFailsAtOnceWhenNothingListens) {
    const std::string url = "nats://127.0.0.1:" + std::to_string(test::free_port());
    auto connected = connect_nats(url, executor.io());
    ASSERT_TRUE(std::holds_alternative<StartupError>(connected));
    const auto& error = std::get<StartupError>(connected);
    EXPECT_NE(error.text.find(url), std::string::npos) << error.text;
    // The text names the address for the operator, while the client library's own wording is kept
    // apart as the single cause.
    ASSERT_EQ(error.causes.size(), 1u);
    EXPECT_EQ(error.causes[0], "No server available for connection");
}

TEST_F(StoreTest, ConnectMakesOneAttemptAgainstASilentServer) {
    // Accepts connections and never sends the server's greeting.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then writes it into
    // addr, where the URL below takes it from.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The backlog leaves room for further attempts: a client that retried would be accepted and
    // counted, not turned away.
    ASSERT_EQ(::listen(listener, 16), 0);
    std::atomic<int> accepted{0};
    std::atomic<bool> done{false};
    // Accepted sockets are kept open, so the client meets silence and not a closed connection.
    // Only the acceptor touches this vector until it has been joined, so it needs no lock.
    std::vector<int> peers;
    std::thread acceptor([&] {
        while (!done) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) break;
            // A connection accepted once the measurement is over is closed without being counted.
            if (done) {
                ::close(fd);
                break;
            }
            peers.push_back(fd);
            ++accepted;
        }
    });

    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_nats("nats://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), executor.io());
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // Set before the shutdown that wakes the blocked accept, so the acceptor leaves its loop
    // whether accept fails or still returns a connection. The descriptors are closed only after
    // the join, when nobody uses them any more.
    done = true;
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    for (const int fd : peers) ::close(fd);

    EXPECT_TRUE(std::holds_alternative<StartupError>(connected));
    EXPECT_EQ(accepted.load(), 1);
    // The 5-second connect time-out, not nats.c's default of 2 seconds.
    EXPECT_GE(elapsed, 4500ms);
}

// nats.c's threads are started under the batch policy; the thread that connects gets its own
// policy back whether the connect succeeds or fails, or every thread it starts later (and its
// own wake-ups) would lose wake-up preemption too.
TEST_F(StoreTest, ConnectLeavesTheCallersSchedulingPolicyAsItWas) {
    const auto policy = [] {
        int value = -1;
        sched_param param{};
        EXPECT_EQ(pthread_getschedparam(pthread_self(), &value, &param), 0);
        return value;
    };
    ASSERT_EQ(policy(), SCHED_OTHER);
    auto connection = connect();
    ASSERT_TRUE(connection);
    EXPECT_EQ(policy(), SCHED_OTHER);
    auto refused = connect_nats("nats://127.0.0.1:" + std::to_string(test::free_port()), executor.io());
    EXPECT_TRUE(std::holds_alternative<StartupError>(refused));
    EXPECT_EQ(policy(), SCHED_OTHER);
}

TEST_F(StoreTest, AcquireFailsForAMissingBucketAndCreatesNothing) {
    auto connection = connect();
    ASSERT_TRUE(connection);
    auto acquired = SessionBucket::acquire(connection, "sessions");
    ASSERT_TRUE(std::holds_alternative<StartupError>(acquired));
    EXPECT_EQ(std::get<StartupError>(acquired).text, "bucket \"sessions\" not found");
    EXPECT_FALSE(std::get<StartupError>(acquired).causes.empty());

    StoreClient client(server.url());
    // KV_sessions is the stream behind the bucket; its absence shows that the failed acquire did
    // not create it on the way.
    EXPECT_FALSE(client.stream("KV_sessions").has_value());
}

// ---------------------------------------------------------------------------------------------
// Lookups and updates, on a bucket with and without direct get

class BucketTest : public StoreTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so it has to be asked for
        // here before the server is used.
        if (HasFatalFailure()) return;
        client.emplace(server.url());
        client->create_bucket(GetParam());
        connection = connect();
        ASSERT_TRUE(connection);
        auto acquired = SessionBucket::acquire(connection, "sessions");
        // The message after << is evaluated only on failure, when the variant does hold the error;
        // otherwise std::get would throw.
        ASSERT_TRUE(std::holds_alternative<SessionBucket>(acquired)) << std::get<StartupError>(acquired).text;
        bucket.emplace(std::get<SessionBucket>(std::move(acquired)));
    }

    // Optional, like the bucket, so that tests can let go of them early. At the end the bucket
    // goes first, then the connection and the client, and after them the base's server and
    // executor.
    std::optional<StoreClient> client;
    std::shared_ptr<NatsConnection> connection;
    std::optional<SessionBucket> bucket;
};

INSTANTIATE_TEST_SUITE_P(Access, BucketTest, ::testing::Values(true, false),
                         [](const auto& test) { return test.param ? "DirectGet" : "StreamGet"; });

TEST_P(BucketTest, AcquireNotesWhetherTheStreamAllowsDirectGet) { EXPECT_EQ(bucket->direct_get(), GetParam()); }

TEST_P(BucketTest, LookupsGoToTheApiOfTheReadPath) {
    // A single copy with direct access is read by direct get; without it, by the get-message API.
    // A spy subscription sees every request sent to either.
    natsSubscription* direct = nullptr;
    natsSubscription* leader = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&direct, client->connection(), "$JS.API.DIRECT.GET.KV_sessions.>"), NATS_OK);
    ASSERT_EQ(natsConnection_SubscribeSync(&leader, client->connection(), "$JS.API.STREAM.MSG.GET.KV_sessions"), NATS_OK);
    ASSERT_EQ(natsConnection_Flush(client->connection()), NATS_OK);
    client->put("k", "v");
    ASSERT_EQ(lookup(*bucket, "k").status, Status::Found);
    // The request reaches the spy on another connection than the one it was sent on: wait for
    // it there (bounded), then count what else arrived.
    natsMsg* seen = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&seen, GetParam() ? direct : leader, 10000), NATS_OK);
    natsMsg_Destroy(seen);
    ASSERT_EQ(natsConnection_Flush(client->connection()), NATS_OK);
    uint64_t direct_count = 0;
    uint64_t leader_count = 0;
    natsSubscription_QueuedMsgs(direct, &direct_count);
    natsSubscription_QueuedMsgs(leader, &leader_count);
    EXPECT_EQ(direct_count, 0u);
    EXPECT_EQ(leader_count, 0u);
    EXPECT_EQ(bucket->read_path(), GetParam() ? ReadPath::Direct : ReadPath::Leader);
    natsSubscription_Destroy(direct);
    natsSubscription_Destroy(leader);
}

TEST_P(BucketTest, LatestEntryOfEachKind) {
    // Overwritten by the next put, so the "live" row also shows that the latest value wins.
    client->put("live", "first");
    const std::uint64_t live = client->put("live", R"({"username":"u"})");
    // Removing a key appends a marker to the stream, one revision after the put. On the fresh
    // stream "live" takes revisions 1 and 2, the put of "deleted" takes 3 and its marker 4,
    // "purged" takes 5 and 6.
    const std::uint64_t deleted = client->put("deleted", "gone soon") + 1;
    client->erase("deleted");
    const std::uint64_t purged = client->put("purged", "gone soon") + 1;
    client->purge("purged");
    // The explicit length keeps the bytes after the NUL; together with 0xff they show that values
    // are not treated as text on either read path.
    const std::string binary("a\0b\xff", 4);
    const std::uint64_t bytes = client->put("with/slash_and=eq-dash.dot", binary);

    struct Case {
        const char* key;
        Status status;
        Operation operation;
        std::string value;
        std::uint64_t revision;
    };
    // A removed key is still Found, with an empty value and the kind of removal as its operation;
    // NotFound is left for keys without any entry. A caller therefore has to look at the operation
    // too.
    const Case cases[] = {
        {"live", Status::Found, Operation::Put, R"({"username":"u"})", live},
        {"deleted", Status::Found, Operation::Delete, "", deleted},
        {"purged", Status::Found, Operation::Purge, "", purged},
        {"with/slash_and=eq-dash.dot", Status::Found, Operation::Put, binary, bytes},
        {"absent", Status::NotFound, Operation::Put, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const LookupResult result = lookup(*bucket, c.key);
        ASSERT_EQ(result.status, c.status) << result.error;
        // Without an entry there is nothing more to compare; the remaining fields of the "absent"
        // row are fillers.
        if (c.status != Status::Found) continue;
        EXPECT_EQ(result.entry.key, c.key);
        EXPECT_EQ(result.entry.operation, c.operation);
        EXPECT_EQ(result.entry.value, c.value);
        EXPECT_EQ(result.entry.revision, c.revision);
    }
}

TEST_P(BucketTest, UpdateAppliesOnlyOverTheExpectedRevision) {
    const std::uint64_t read = client->put("k", "v1");

    const UpdateResult first = update(*bucket, "k", "v2", read);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_GT(first.revision, read);
    auto stored = client->get("k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, "v2");
    EXPECT_EQ(stored->revision, first.revision);

    // A second writer that read the same revision loses and leaves the record alone.
    const UpdateResult stale = update(*bucket, "k", "v3", read);
    EXPECT_FALSE(stale.ok);
    // The refusal carries the server's own words, which tells a lost race from other failures.
    EXPECT_NE(stale.error.find("wrong last sequence"), std::string::npos) << stale.error;
    stored = client->get("k");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value, "v2");

    // Revision 0 expects no entry at all, so it creates a key only once.
    EXPECT_TRUE(update(*bucket, "fresh", "x", 0).ok);
    EXPECT_FALSE(update(*bucket, "fresh", "y", 0).ok);
}

TEST_P(BucketTest, RacingUpdatesOverOneRevisionLetExactlyOneThrough) {
    const std::uint64_t read = client->put("k", "v0");
    constexpr std::size_t kWriters = 8;
    Completions<UpdateResult> completions(executor.thread_id());
    for (std::size_t i = 0; i < kWriters; ++i) {
        bucket->update("k", std::string("v").append(std::to_string(i + 1)), read, executor.get(), completions.slot(i));
    }
    ASSERT_TRUE(completions.wait(kWriters, 10s));
    std::size_t ok = 0;
    for (const auto& result : completions.results()) ok += result->ok ? 1 : 0;
    EXPECT_EQ(ok, 1u);
}

TEST_P(BucketTest, UpdateNeverRevivesARemovedKey) {
    for (const bool purge : {false, true}) {
        const std::string key = purge ? "purged" : "deleted";
        SCOPED_TRACE(key);
        // The marker that follows is newer than `read`: with the put at revision n it sits at n +
        // 1, so an update that expects n is refused just as after a normal write.
        const std::uint64_t read = client->put(key, "v1");
        purge ? client->purge(key) : client->erase(key);

        const UpdateResult result = update(*bucket, key, "revived", read);
        EXPECT_FALSE(result.ok);
        EXPECT_FALSE(client->get(key).has_value());
        const LookupResult latest = lookup(*bucket, key);
        ASSERT_EQ(latest.status, Status::Found);
        // The marker is still the latest entry, so the refused update left no trace.
        EXPECT_EQ(latest.entry.operation, purge ? Operation::Purge : Operation::Delete);
    }
}

TEST_P(BucketTest, InvalidKeysFailWithoutARequest) {
    const std::string keys[] = {"",   ".lead", "trail.", "a..b", "a b", "a*",  "a>", "tab\t", "line\nbreak",
                                "ä",  std::string("a\0b", 3), std::string(kMaxKeyLength + 1, 'k'), std::string(10 * 1024, 'k')};
    const std::uint64_t sent = messages_sent(*connection);
    for (const auto& key : keys) {
        SCOPED_TRACE(key.substr(0, 20));
        const LookupResult looked = lookup(*bucket, key);
        EXPECT_EQ(looked.status, Status::Failed);
        EXPECT_EQ(looked.error, "invalid key");
        const UpdateResult updated = update(*bucket, key, "v", 0);
        EXPECT_FALSE(updated.ok);
        EXPECT_EQ(updated.error, "invalid key");
    }
    EXPECT_EQ(messages_sent(*connection), sent);

    EXPECT_EQ(natsConnection_Status(connection->native()), NATS_CONN_STATUS_CONNECTED);
}

// The server closes a connection whose PUB or HPUB arguments are longer than 4096 bytes. A key is
// sent whenever its request fits, and refused unsent one byte beyond, the connection kept.
TEST_P(BucketTest, KeysUpToTheServersLineLimitAreSent) {
    const std::size_t reply = connection->inbox_prefix().size() + 20;  // a zero-padded request number
    // PUB $JS.API.DIRECT.GET.KV_sessions.$KV.sessions.<key> <reply> 0
    const std::size_t direct_bound = 4096 - std::string("$JS.API.DIRECT.GET.KV_sessions.$KV.sessions.").size() - 1 -
                                     reply - 1 - 1;
    // HPUB $KV.sessions.<key> <reply> <header> <header + payload>, the header block being
    // "NATS/1.0\r\nNats-Expected-Last-Subject-Sequence: 0\r\n\r\n" (52 bytes) and the payload "v".
    const std::size_t write_bound = 4096 - std::string("$KV.sessions.").size() - 1 - reply - 1 - 2 - 1 - 2;
    EXPECT_EQ(direct_bound, 3990u);
    EXPECT_EQ(write_bound, 4017u);

    const std::string at_direct(direct_bound, 'd');
    const std::string at_write(write_bound, 'w');
    client->put(at_direct, "stored");
    const std::uint64_t sent = messages_sent(*connection);
    const LookupResult found = lookup(*bucket, at_direct);
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.value, "stored");
    const LookupResult over = lookup(*bucket, at_direct + "d");
    if (GetParam()) {
        EXPECT_EQ(over.status, Status::Failed);
        EXPECT_EQ(over.failure, StoreFailure::InvalidKey);
        EXPECT_EQ(over.error, "invalid key");
        EXPECT_EQ(messages_sent(*connection), sent + 1);
    } else {
        // The get-message API carries the key in the payload: any key the bucket can hold is looked up.
        EXPECT_EQ(over.status, Status::NotFound) << over.error;
        EXPECT_EQ(lookup(*bucket, std::string(kMaxKeyLength, 'm')).status, Status::NotFound);
    }

    const UpdateResult written = update(*bucket, at_write, "v", 0);
    ASSERT_TRUE(written.ok) << written.error;
    const std::uint64_t before_over = messages_sent(*connection);
    const UpdateResult too_long = update(*bucket, at_write + "w", "v", 0);
    EXPECT_FALSE(too_long.ok);
    EXPECT_EQ(too_long.failure, StoreFailure::InvalidKey);
    EXPECT_EQ(too_long.error, "invalid key");
    EXPECT_EQ(messages_sent(*connection), before_over);

    // Still the first connection, and it serves.
    EXPECT_EQ(lookup(*bucket, at_direct).status, Status::Found);
    EXPECT_EQ(natsConnection_Status(connection->native()), NATS_CONN_STATUS_CONNECTED);
    EXPECT_EQ(connection->reconnects(), 0u);
}

// The limit the requests are measured against is the server's: 4096 bytes of arguments pass, one
// more closes the connection.
TEST_F(StoreTest, TheServerClosesAConnectionOverItsLineLimit) {
    for (const std::size_t arguments : {std::size_t{4096}, std::size_t{4097}}) {
        SCOPED_TRACE(arguments);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // "<subject> <reply> 0": subject and reply make up the rest.
        const std::string subject(arguments - 10, 's');
        const std::string line = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nPUB " + subject +
                                 " r.reply 0\r\n\r\nPING\r\n";
        ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
        std::string received;
        char buffer[4096];
        timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while (received.find("PONG") == std::string::npos && received.find("-ERR") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (arguments == 4096) {
            EXPECT_NE(received.find("PONG"), std::string::npos) << received;
        } else {
            EXPECT_NE(received.find("-ERR 'maximum control line exceeded'"), std::string::npos) << received;
        }
    }
}

TEST_P(BucketTest, ManyLookupsInFlightAllComplete) {
    constexpr std::size_t kKeys = 20;
    constexpr std::size_t kLookups = 2000;
    std::vector<std::uint64_t> revisions;
    for (std::size_t k = 0; k < kKeys; k += 2)
        revisions.push_back(client->put(std::string("key").append(std::to_string(k)), std::string("v").append(std::to_string(k))));

    Completions<LookupResult> completions(executor.thread_id());
    for (std::size_t i = 0; i < kLookups; ++i) completions.slot(i);  // size the table up front
    for (std::size_t i = 0; i < kLookups; ++i) {
        bucket->get_latest("key" + std::to_string(i % kKeys), executor.get(), completions.slot(i));
    }
    ASSERT_TRUE(completions.wait(kLookups, 30s));
    EXPECT_EQ(completions.off_thread(), 0u);
    const auto results = completions.results();
    for (std::size_t i = 0; i < kLookups; ++i) {
        const std::size_t k = i % kKeys;
        const LookupResult& result = *results[i];
        if (k % 2 == 0) {
            ASSERT_EQ(result.status, Status::Found) << i << ": " << result.error;
            EXPECT_EQ(result.entry.value, std::string("v").append(std::to_string(k)));
            EXPECT_EQ(result.entry.revision, revisions[k / 2]);
        } else {
            ASSERT_EQ(result.status, Status::NotFound) << i << ": " << result.error;
        }
    }
    EXPECT_EQ(connection->pending(), 0u);
}

TEST_P(BucketTest, LargeValuesTravelWholeBothWays) {
    // Far beyond one socket read and, all at once, beyond the socket's send buffer. Each reply is
    // read in turn within the 5-second request time-out; ThreadSanitizer makes reading one of them
    // (base64 in JSON, for the stream's get-message API) some ten times slower, so fewer there.
#if defined(__SANITIZE_THREAD__)
    constexpr std::size_t kKeys = 12;
#else
    // 24 values of 400 KiB make over 9 MiB in flight; as base64 in JSON each reply grows by a
    // third, to about 533 KiB.
    constexpr std::size_t kKeys = 24;
#endif
    constexpr std::size_t kSize = 400 * 1024;
    std::vector<std::uint64_t> revisions;
    // Puts a small value first, because each large write needs a revision to replace.
    for (std::size_t k = 0; k < kKeys; ++k) revisions.push_back(client->put("big" + std::to_string(k), "old"));

    // Fills each value with a letter of its own, 'a' for key 0 up to 'x' for key 23, so replies
    // given to the wrong request would show.
    auto value_of = [](std::size_t k) { return std::string(kSize, static_cast<char>('a' + k)); };
    Completions<UpdateResult> updates(executor.thread_id());
    for (std::size_t k = 0; k < kKeys; ++k) updates.slot(k);
    for (std::size_t k = 0; k < kKeys; ++k) {
        // Key and value are temporaries that end with this statement, although the request
        // completes later: update() may not rely on them after it returns.
        bucket->update("big" + std::to_string(k), value_of(k), revisions[k], executor.get(), updates.slot(k));
    }
    ASSERT_TRUE(updates.wait(kKeys, 30s));
    for (const auto& result : updates.results()) ASSERT_TRUE(result->ok) << result->error;

    Completions<LookupResult> lookups(executor.thread_id());
    for (std::size_t k = 0; k < kKeys; ++k) lookups.slot(k);
    for (std::size_t k = 0; k < kKeys; ++k) bucket->get_latest("big" + std::to_string(k), executor.get(), lookups.slot(k));
    ASSERT_TRUE(lookups.wait(kKeys, 30s));
    const auto results = lookups.results();
    for (std::size_t k = 0; k < kKeys; ++k) {
        ASSERT_EQ(results[k]->status, Status::Found) << results[k]->error;
        // Compared inside EXPECT_TRUE so that a difference does not print two values of 400 KiB.
        EXPECT_TRUE(results[k]->entry.value == value_of(k)) << "value of big" << k << " differs";
    }
}

TEST_P(BucketTest, ErrorAnswersFailTheirOwnRequestWithoutWaitingForTheTimeOut) {
    const std::uint64_t revision = client->put("k", "v");
    // No stream serves the bucket's subjects any more: the server answers each request with a
    // status ("no responders") or an API error, and each request fails on that answer.
    client->delete_stream("KV_sessions");
    const UpdateResult updated = update(*bucket, "k", "w", revision);
    EXPECT_FALSE(updated.ok);
    EXPECT_EQ(updated.error, "no responders");
    if (!GetParam()) {
        // (nats-server 2.9 leaves a deleted stream's direct-get subscription silent for a while:
        // that lookup would only time out, so the direct variant checks the update alone.)
        const LookupResult looked = lookup(*bucket, "k");
        EXPECT_EQ(looked.status, Status::Failed);
        EXPECT_NE(looked.error.find("stream not found"), std::string::npos) << looked.error;
    }
    EXPECT_EQ(connection->pending(), 0u);

    // Any subject that nobody serves: the status reply reaches its own request.
    std::promise<std::string> answered;
    connection->request("nobody.serves.this", "", std::nullopt,
                        [&answered](ReplyMessage reply, RequestFailure, std::string_view error) {
                            const char* status = nullptr;
                            if (reply) natsMsgHeader_Get(reply.get(), "Status", &status);
                            answered.set_value(!reply ? "error: " + std::string(error)
                                                      : std::string(status ? status : "none"));
                        });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), "503");

    // A request still waiting is not taken for the one that failed.
    client->create_bucket(GetParam());
    const std::uint64_t again = client->put("k", "v2");
    const LookupResult found = lookup(*bucket, "k");
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.revision, again);
}

TEST_P(BucketTest, SpentRepliesAreGivenBackSoonWhateverTheirNumber) {
    client->put("big", std::string(1024 * 1024, 'x'));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(lookup(*bucket, "big").status, Status::Found);
    // Far fewer than a batch: they must not wait for more to come.
    bool released = false;
    // Allows up to 5 s (200 times 25 ms) and stops at the first moment when no message is held.
    for (int i = 0; i < 200 && !released; ++i) {
        released = connection->held_messages() == 0;
        if (!released) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(released) << connection->held_messages() << " messages still held";
}

// The last handle of the connection dropped inside a completion: the connection ends on the
// executor's thread (which also serves its socket) while nats.c may still be delivering, and the
// reply reader stays alive for nats.c until the subscription completes. Run under AddressSanitizer
// this shows any use after free.
TEST_P(BucketTest, TheLastHandleMayBeDroppedInsideACompletion) {
    client->put("k", "v");
    for (const bool is_update : {false, true}) {
        SCOPED_TRACE(is_update ? "update" : "lookup");
        if (!bucket) {
            connection = connect();
            ASSERT_TRUE(connection);
            auto acquired = SessionBucket::acquire(connection, "sessions");
            ASSERT_TRUE(std::holds_alternative<SessionBucket>(acquired));
            bucket.emplace(std::get<SessionBucket>(std::move(acquired)));
        }
        auto handle = std::make_shared<std::optional<SessionBucket>>(std::move(bucket));
        bucket.reset();
        connection.reset();  // the completion's handle is the last one
        std::promise<std::thread::id> dropped;
        auto drop = [handle, &dropped](auto) {
            handle->reset();
            dropped.set_value(std::this_thread::get_id());
        };
        if (is_update) {
            (*handle)->update("k", "w", 1, executor.get(), drop);
        } else {
            // Many requests in flight: replies keep arriving while the connection ends.
            for (int i = 0; i < 50; ++i) (*handle)->get_latest("k", executor.get(), [](LookupResult) {});
            (*handle)->get_latest("k", executor.get(), drop);
        }
        auto on = dropped.get_future();
        ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(on.get(), executor.thread_id());
    }
}

// ---------------------------------------------------------------------------------------------
// The server going away, hanging and coming back

class ServerLossTest : public BucketTest {};
INSTANTIATE_TEST_SUITE_P(Access, ServerLossTest, ::testing::Values(true));

// Requests made as the server goes away wait for it through the grace only: then the lookups are
// refused and the write fails as lost, long before the time-out.
TEST_P(ServerLossTest, LookupsFailWithinTheTimeOutWhileTheServerIsDown) {
    client->put("k", "v");
    client.reset();
    server.stop();

    constexpr std::size_t kLookups = 50;
    Completions<LookupResult> completions(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    const auto start = std::chrono::steady_clock::now();
    bucket->update("k", "w", 999, executor.get(), updates.slot(0));
    for (std::size_t i = 0; i < kLookups; ++i) bucket->get_latest("k", executor.get(), completions.slot(i));
    ASSERT_TRUE(completions.wait(kLookups, 10s)) << "a lookup hung";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(updates.wait(1, 10s));
    for (const auto& result : completions.results()) {
        EXPECT_EQ(result->status, Status::Failed);
        // Lost when the loss was noticed and asked again, or waiting in nats.c's buffer: the
        // second request is refused at once, the first fails when the grace ends.
        EXPECT_TRUE(result->failure == StoreFailure::ServerAway || result->failure == StoreFailure::ConnectionLost)
            << result->error;
    }
    EXPECT_EQ(updates.results()[0]->failure, StoreFailure::ConnectionLost) << updates.results()[0]->error;
    EXPECT_EQ(completions.off_thread() + updates.off_thread(), 0u);
    std::printf("all %zu lookups failed after %lld ms\n", kLookups,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// Once the server has been away longer than the grace, lookups are refused without a request
// (not by the time-out) while writes are still sent; the lookup after the reconnection is answered.
TEST_P(ServerLossTest, LookupsAreRefusedAtOnceWhileTheServerStaysAway) {
    const std::uint64_t revision = client->put("k", "v");
    client.reset();
    server.stop();
    std::optional<std::chrono::steady_clock::time_point> lost;
    for (int i = 0; i < 200 && !lost; ++i) {
        lost = connection->down_since();
        if (!lost) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(lost) << "the loss was not recorded";
    while (!outage_outlasted_grace(lost, std::chrono::steady_clock::now())) std::this_thread::sleep_for(10ms);

    constexpr std::size_t kLookups = 50;
    Completions<LookupResult> lookups(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    const auto start = std::chrono::steady_clock::now();
    // A stale revision, so that the write, delivered once the server is back, changes nothing.
    bucket->update("k", "w", 999, executor.get(), updates.slot(0));
    for (std::size_t i = 0; i < kLookups; ++i) bucket->get_latest("k", executor.get(), lookups.slot(i));
    ASSERT_TRUE(lookups.wait(kLookups, 10s)) << "a lookup hung";
    const auto elapsed = std::chrono::steady_clock::now() - start;
    for (const auto& result : lookups.results()) {
        EXPECT_EQ(result->status, Status::Failed);
        EXPECT_EQ(result->failure, StoreFailure::ServerAway) << result->error;
    }
    EXPECT_EQ(lookups.off_thread(), 0u);
    std::printf("%zu lookups refused after %lld us\n", kLookups,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    // The write is sent all the same, and fails by the time-out (or as lost, when made just as the
    // grace ended).
    ASSERT_TRUE(updates.wait(1, 10s));
    EXPECT_FALSE(updates.results()[0]->ok);
    EXPECT_NE(updates.results()[0]->failure, StoreFailure::ServerAway) << updates.results()[0]->error;

    ASSERT_TRUE(server.start()) << server.log();
    for (int i = 0; i < 1000 && connection->down_since(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(connection->down_since(), std::nullopt) << "not reconnected within 10 s";
    const LookupResult found = lookup(*bucket, "k");
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.revision, revision);
}

// Requests the server had taken when it died: the lookup is asked again and answered once the
// server is back; the write fails as lost at once (whether it was stored is not known).
TEST_P(ServerLossTest, ALookupLostWithTheServerIsAnsweredAfterTheRestart) {
    const std::uint64_t revision = client->put("k", "v");
    client.reset();
    server.pause();
    Completions<LookupResult> lookups(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    bucket->get_latest("k", executor.get(), lookups.slot(0));
    bucket->update("k", "w", 999, executor.get(), updates.slot(0));
    server.stop();
    ASSERT_TRUE(updates.wait(1, 10s));
    EXPECT_EQ(updates.results()[0]->failure, StoreFailure::ConnectionLost) << updates.results()[0]->error;
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(lookups.wait(1, 10s));
    const LookupResult found = *lookups.results()[0];
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.revision, revision);
    EXPECT_EQ(lookups.off_thread() + updates.off_thread(), 0u);
}

TEST_P(ServerLossTest, LookupsSucceedAgainAfterARestartOnTheSameStorage) {
    const std::uint64_t revision = client->put("k", "v");
    client.reset();
    server.stop();
    ASSERT_TRUE(server.start()) << server.log();

    LookupResult result;
    // A default result is not Found, so the loop runs at least once. Attempts made before the
    // connection is back fail and are repeated after a pause.
    for (int attempt = 0; attempt < 20 && result.status != Status::Found; ++attempt) {
        result = lookup(*bucket, "k");
        if (result.status != Status::Found) std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(result.status, Status::Found) << result.error;
    // The entry kept its revision across the restart, so a revision read before the outage is
    // still good for the update below.
    EXPECT_EQ(result.entry.revision, revision);
    EXPECT_TRUE(update(*bucket, "k", "w", revision).ok);
}

TEST_P(ServerLossTest, ConnectionEventsAreLoggedUnderTheTargetNats) {
    logging::set_logger();
    logging::set_max_level(logging::Level::Info);
    client.reset();
    std::string text;
    {
        CapturedStdout captured;
        server.stop();
        ASSERT_TRUE(server.start()) << server.log();
        for (int i = 0; i < 100 && text.find("reconnected") == std::string::npos; ++i) {
            std::this_thread::sleep_for(50ms);
            text = captured.text();
        }
        // Our own close is silent: a failed start-up ends with its report.
        bucket.reset();
        connection.reset();
        ASSERT_TRUE(nats_callbacks_run(server.url()));  // whatever our close set off has run
        logging::flush_output();
        text = captured.text();
    }
    EXPECT_NE(text.find(" [INFO] [nats] - disconnected from the server\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" [INFO] [nats] - reconnected to " + server.url() + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[vellgard]"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(" [INFO] [nats] - reconnected to " + server.url() + "\n")) << text;
}

TEST_P(ServerLossTest, APausedServerTimesLookupsOutAndServesThemAfterResuming) {
    client->put("k", "v");
    // The server falls silent while the TCP connection stays up, so nothing but the request
    // time-out can end these requests.
    server.pause();
    Completions<LookupResult> lookups(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    bucket->get_latest("k", executor.get(), lookups.slot(0));
    // A stale revision, so that the write, delivered once the server resumes, changes nothing.
    bucket->update("k", "w", 999, executor.get(), updates.slot(0));
    ASSERT_TRUE(lookups.wait(1, 10s));
    ASSERT_TRUE(updates.wait(1, 10s));
    EXPECT_EQ(lookups.results()[0]->status, Status::Failed);
    EXPECT_EQ(lookups.results()[0]->error, "request timed out");
    EXPECT_FALSE(updates.results()[0]->ok);
    EXPECT_EQ(updates.results()[0]->error, "request timed out");

    server.resume();
    const LookupResult found = lookup(*bucket, "k");
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.value, "v");
    // Requests that timed out are no longer listed as waiting, whether or not their answers came
    // in after the resume.
    EXPECT_EQ(connection->pending(), 0u);
}

// With a silence window (VELLGARD_STORE_SILENCE) the lookup is failed by the store's silence, the
// write by its time-out; the first lookup once the server answers again is the probe and ends it.
TEST_P(ServerLossTest, WithASilenceWindowAPausedServerFailsLookupsByTheSilence) {
    client->put("k", "v");
    NatsSettings settings;
    settings.servers.push_back(server.url());
    settings.shown = server.url();
    settings.silence_window = 1s;
    auto connected = connect_nats(settings, executor.io());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NatsConnection>>(connected));
    const auto watched = std::get<std::shared_ptr<NatsConnection>>(std::move(connected));
    auto acquired = SessionBucket::acquire(watched, "sessions");
    ASSERT_TRUE(std::holds_alternative<SessionBucket>(acquired));
    const SessionBucket& silent_bucket = std::get<SessionBucket>(acquired);
    server.pause();
    Completions<LookupResult> lookups(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    silent_bucket.get_latest("k", executor.get(), lookups.slot(0));
    silent_bucket.update("k", "w", 999, executor.get(), updates.slot(0));
    ASSERT_TRUE(lookups.wait(1, 10s));
    ASSERT_TRUE(updates.wait(1, 10s));
    EXPECT_EQ(lookups.results()[0]->status, Status::Failed);
    EXPECT_EQ(lookups.results()[0]->failure, StoreFailure::StoreSilent);
    EXPECT_EQ(lookups.results()[0]->error, "store silent");
    EXPECT_TRUE(silent_bucket.health()->lookups_failing());
    EXPECT_FALSE(updates.results()[0]->ok);
    EXPECT_EQ(updates.results()[0]->error, "request timed out");
    EXPECT_TRUE(watched->silence()->silent());

    server.resume();
    const LookupResult found = lookup(silent_bucket, "k");
    ASSERT_EQ(found.status, Status::Found) << found.error;
    EXPECT_EQ(found.entry.value, "v");
    EXPECT_FALSE(watched->silence()->silent());
    EXPECT_FALSE(silent_bucket.health()->lookups_failing());
    EXPECT_EQ(watched->pending(), 0u);
}

TEST_P(ServerLossTest, DroppingTheConnectionFailsRequestsStillWaiting) {
    server.pause();
    // The paused server answers none of them, so all 200 requests are still waiting when the
    // connection goes.
    constexpr std::size_t kRequests = 100;
    Completions<LookupResult> lookups(executor.thread_id());
    Completions<UpdateResult> updates(executor.thread_id());
    for (std::size_t i = 0; i < kRequests; ++i) {
        bucket->get_latest("k", executor.get(), lookups.slot(i));
        bucket->update("k", "v", 1, executor.get(), updates.slot(i));
    }
    bucket.reset();
    connection.reset();  // the last reference
    ASSERT_TRUE(lookups.wait(kRequests, 10s));
    ASSERT_TRUE(updates.wait(kRequests, 10s));
    // This text, and not "request timed out", shows that the close itself ended the requests.
    for (const auto& result : lookups.results()) EXPECT_EQ(result->error, "connection closed");
    for (const auto& result : updates.results()) EXPECT_EQ(result->error, "connection closed");
    // Both counts are unsigned, so a sum of 0 means that each is 0: completions caused by the
    // close also arrive on the executor's thread.
    EXPECT_EQ(lookups.off_thread() + updates.off_thread(), 0u);
    server.resume();
}

}  // namespace
}  // namespace vellgard
