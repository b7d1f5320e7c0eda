// The session cache, the watch's health and VELLGARD_SESSION_CACHE, without NATS.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "session_cache/cache_size.hpp"
#include "session_cache/session_cache.hpp"
#include "session_cache/watch_health.hpp"
#include "session_cache/watch_message.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;
using Known = SessionCache::Known;

Entry put(const std::string& key, const std::string& value, std::uint64_t revision) {
    return Entry{key, value, revision, Operation::Put};
}
// `found` stands for a store lookup that returned an entry. Its counterpart in these tests is a
// default `Known{}`, the answer for a key the store does not hold.
Known found(const std::string& key, const std::string& value, std::uint64_t revision) {
    return Known{true, put(key, value, revision)};
}

// The value the cache serves for `key`, "-" for a known absence, nothing on a miss.
std::optional<std::string> served(SessionCache& cache, const std::string& key) {
    // The generation is dropped because nothing is stored afterwards. The call is still a real
    // lookup: a hit refreshes the key's place in the eviction order, so the order in which a test
    // calls `served` matters.
    std::uint64_t generation = 0;
    const auto known = cache.find(key, generation);
    if (!known) return std::nullopt;
    // A delete or purge marker counts as found and has an empty value, so it reads as "", distinct
    // from the "-" of a key known to be absent.
    return known->found ? known->entry.value : std::string("-");
}

TEST(SessionCache, AMissIsStoredAndThenServed) {
    SessionCache cache(1 << 20);
    std::uint64_t generation = 0;
    EXPECT_FALSE(cache.find("s", generation));
    // The generation that `find` filled in on the miss goes back with the answer. It ties the
    // answer to the state of the cache when the lookup began, which lets a `clear` in between
    // invalidate it.
    cache.store_looked_up("s", found("s", "v1", 5), generation);
    std::uint64_t again = 0;
    const auto known = cache.find("s", again);
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->found);
    EXPECT_EQ(known->entry.key, "s");
    EXPECT_EQ(known->entry.value, "v1");
    EXPECT_EQ(known->entry.revision, 5u);
    // A key without entry is known as such.
    EXPECT_FALSE(cache.find("none", generation));
    cache.store_looked_up("none", Known{}, generation);
    EXPECT_EQ(served(cache, "none"), "-");
}

TEST(SessionCache, EntriesNeverMoveBackwards) {
    struct Case {
        const char* name;
        std::uint64_t watched;  // 0: no change from the watch before the answer
        std::uint64_t answered;
        const char* expected;
    };
    for (const Case& c : {Case{"the answer alone", 0, 7, "answer"},
                          Case{"a newer watched change before an older answer", 9, 7, "watched"},
                          Case{"an older watched change before a newer answer", 5, 7, "answer"},
                          Case{"the same revision", 7, 7, "watched"}}) {
        SessionCache cache(1 << 20);
        std::uint64_t generation = 0;
        // This miss has to come first. Changes for keys nobody asked for are ignored, so without
        // it the watched revisions 9, 5 and 7 would leave no trace and the order of arrival would
        // not be tested.
        ASSERT_FALSE(cache.find("s", generation));
        if (c.watched) cache.apply_change(put("s", "watched", c.watched));
        cache.store_looked_up("s", found("s", "answer", c.answered), generation);
        // Replacement needs a strictly higher revision: 7 after 9 is dropped, 7 after 5 wins, and
        // 7 after 7 leaves the watched value in place.
        EXPECT_EQ(served(cache, "s"), c.expected) << c.name;
    }
    // Once known, only higher revisions replace it, from either side; markers too.
    SessionCache cache(1 << 20);
    std::uint64_t generation = 0;
    cache.find("s", generation);
    cache.store_looked_up("s", found("s", "r10", 10), generation);
    cache.apply_change(put("s", "r9", 9));
    cache.store_looked_up("s", found("s", "r8", 8), generation);
    // An absence carries no revision that could beat 10, so a late "not there" answer must not
    // hide an entry already known.
    cache.store_looked_up("s", Known{}, generation);
    EXPECT_EQ(served(cache, "s"), "r10");
    cache.apply_change(Entry{"s", "", 11, Operation::Delete});
    // The delete is kept as an entry with revision 11 rather than erased. That is what lets the
    // cache refuse the r10 answer below; with the key simply gone, the deleted value would come
    // back.
    EXPECT_EQ(served(cache, "s"), "");
    cache.store_looked_up("s", found("s", "r10", 10), generation);
    EXPECT_EQ(served(cache, "s"), "");
    cache.apply_change(Entry{"s", "", 12, Operation::Purge});
    std::uint64_t g = 0;
    // Both markers have an empty value, so `served` could not tell them apart. The operation shows
    // that the purge at 12 replaced the delete at 11.
    EXPECT_EQ(cache.find("s", g)->entry.operation, Operation::Purge);
}

TEST(SessionCache, OnlyRequestedKeysAreKept) {
    SessionCache cache(1 << 20);
    // No `find` comes before this change, so the key was never requested and the watch alone must
    // not fill the cache with it.
    cache.apply_change(put("other", "v", 3));
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_FALSE(served(cache, "other"));
}

TEST(SessionCache, AClearDropsEverythingAndTheAnswersOfEarlierLookups) {
    SessionCache cache(1 << 20);
    std::uint64_t before = 0;
    cache.find("a", before);
    cache.store_looked_up("a", found("a", "v", 1), before);
    // The lookup of b is still under way when the cache is cleared. Its answer returns with the
    // generation from before the clear and must be dropped, since changes to b may have gone
    // unseen in the meantime.
    std::uint64_t pending = 0;
    cache.find("b", pending);
    cache.clear();
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
    cache.store_looked_up("b", found("b", "v", 2), pending);
    EXPECT_FALSE(served(cache, "b"));
    EXPECT_FALSE(served(cache, "a"));
}

TEST(SessionCache, OversizedRecordsAreNeverKept) {
    SessionCache cache(1 << 20);
    // One byte over the limit and exactly at it: `kMaxCachedValue` itself is still accepted.
    const std::string big(SessionCache::kMaxCachedValue + 1, 'x');
    const std::string largest(SessionCache::kMaxCachedValue, 'x');
    std::uint64_t generation = 0;
    cache.find("big", generation);
    cache.store_looked_up("big", found("big", big, 1), generation);
    EXPECT_FALSE(served(cache, "big"));
    cache.find("largest", generation);
    cache.store_looked_up("largest", found("largest", largest, 1), generation);
    EXPECT_EQ(served(cache, "largest"), largest);
    // A change that makes it oversized removes it: its old value would be out of date.
    cache.apply_change(put("largest", big, 2));
    EXPECT_FALSE(served(cache, "largest"));
}

TEST(SessionCache, AMillionDistinctKeysStayWithinTheBound) {
    const std::size_t bound = 1 << 20;
    SessionCache cache(bound);
    const std::string value(300, 'v');
    std::size_t largest = 0;
    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
        const std::string key = "session-" + std::to_string(i);
        std::uint64_t generation = 0;
        cache.find(key, generation);
        cache.store_looked_up(key, found(key, value, i + 1), generation);
        // The size is sampled after every store, so a passing overshoot fails the test too, not
        // just a wrong size at the end. The values alone come to about 300 MB against a bound of 1
        // MiB.
        largest = std::max(largest, cache.bytes());
    }
    EXPECT_LE(largest, bound);
    // Guards against a cache that keeps its bound by holding next to nothing. More than 1000
    // entries in 1048576 bytes leaves at most about 1047 bytes for each 300-byte value with its
    // key and overhead.
    EXPECT_GT(cache.entries(), 1000u);
    // The most recent are kept, the oldest evicted.
    EXPECT_TRUE(served(cache, "session-999999"));
    EXPECT_FALSE(served(cache, "session-0"));
}

TEST(SessionCache, EvictionFollowsUse) {
    // The cost of one entry is the fixed overhead plus its key and value, one byte each here. The
    // bound below therefore holds exactly three entries, and a fourth must push one out.
    const std::size_t per_entry = SessionCache::kEntryOverhead + 1 + 1;
    SessionCache cache(3 * per_entry);
    for (const char* key : {"a", "b", "c"}) {
        std::uint64_t generation = 0;
        cache.find(key, generation);
        cache.store_looked_up(key, found(key, "v", 1), generation);
    }
    EXPECT_TRUE(served(cache, "a"));  // a used: b is now the least recent
    std::uint64_t generation = 0;
    cache.find("d", generation);
    cache.store_looked_up("d", found("d", "v", 1), generation);
    // (A miss marks its key, so b is asked last.)
    EXPECT_TRUE(served(cache, "c"));
    EXPECT_TRUE(served(cache, "a"));
    EXPECT_TRUE(served(cache, "d"));
    EXPECT_FALSE(served(cache, "b"));
    EXPECT_LE(cache.bytes(), cache.max_bytes());
}

TEST(WatchHealth, HealthyWhileInOrderRecentConnectedAndConfirmedByTheLeader) {
    WatchHealth health(2000ms);
    const auto t0 = WatchHealth::Clock::time_point{} + 1h;
    // A cause returned by `check` means the cache must not be served from; an empty result means
    // healthy. Times are passed in, so the window is tested without sleeping.
    EXPECT_TRUE(health.check(t0, true, 0));  // not started
    // The second argument is the connection's reconnect count at the start. `check` is given the
    // current count, and a different one is a doubt, which is why 3 is repeated in the calls
    // below.
    health.started(t0, 3);
    // Not yet heard from the leader: not served from, but no doubt within the window.
    EXPECT_EQ(health.check(t0, true, 3), CacheReset::LeaderSilent);
    EXPECT_TRUE(health.running());
    // The watch begins after stream sequence 10. A leader reporting 10 as its last is thus already
    // matched, although no message has been delivered yet.
    health.consumer_made(10);
    health.leader_answered(t0, 10);
    EXPECT_FALSE(health.check(t0, true, 3));
    // The first number is the consumer sequence, which must rise by one without gaps; the second
    // is the stream sequence, compared with what the leader reports.
    health.message(1, 11, t0 + 500ms);
    health.message(2, 12, t0 + 1s);
    health.leader_answered(t0 + 1s, 12);
    health.heartbeat(2, t0 + 2500ms);
    health.leader_answered(t0 + 2500ms, 12);
    // The last heartbeat and leader answer both date from 2500 ms. With a window of 2000 ms, 4500
    // ms is still inside and 4501 ms is not. Both run out together, and the watch's silence is the
    // cause reported.
    EXPECT_FALSE(health.check(t0 + 4500ms, true, 3));
    EXPECT_EQ(health.check(t0 + 4501ms, true, 3), CacheReset::Silence);
    EXPECT_EQ(health.stopped_by(), CacheReset::Silence);
    // A doubt holds until the next start, even when messages come again.
    health.heartbeat(2, t0 + 4600ms);
    EXPECT_EQ(health.check(t0 + 4600ms, true, 3), CacheReset::Silence);
    health.started(t0 + 5s, 3);
    health.leader_answered(t0 + 5s, 12);
    EXPECT_FALSE(health.check(t0 + 5s, true, 3));
    // Answers of probes sent before the start do not count.
    health.started(t0 + 6s, 3);
    health.leader_answered(t0 + 5500ms, 12);
    EXPECT_EQ(health.check(t0 + 6s, true, 3), CacheReset::LeaderSilent);
    EXPECT_TRUE(health.running());
}

TEST(WatchHealth, TheLeaderMustAnswerAndTheWatchKeepUp) {
    const auto t0 = WatchHealth::Clock::time_point{} + 1h;
    {
        // Never heard from the leader: a doubt once the window has passed.
        WatchHealth health(2000ms);
        health.started(t0, 0);
        // Keeps the watch itself from being silent: at 2001 ms this heartbeat is only 501 ms old,
        // so the missing leader is the sole cause left. Unlike the early `LeaderSilent` above,
        // this one stops the watch.
        health.heartbeat(0, t0 + 1500ms);
        EXPECT_EQ(health.check(t0 + 2001ms, true, 0), CacheReset::LeaderSilent);
        EXPECT_FALSE(health.running());
    }
    {
        // Heartbeats go on (a replica cut off from the leader), the leader's answers stop.
        WatchHealth health(2000ms);
        health.started(t0, 0);
        health.leader_answered(t0, 0);
        for (int i = 1; i <= 5; ++i) health.heartbeat(0, t0 + i * 500ms);
        EXPECT_EQ(health.check(t0 + 2500ms, true, 0), CacheReset::LeaderSilent);
    }
    {
        // The leader had stored 20 a probe ago; the watch has delivered up to 15 only.
        WatchHealth health(2000ms);
        health.started(t0, 0);
        health.consumer_made(10);
        health.leader_answered(t0 + 100ms, 20);
        health.message(1, 15, t0 + 200ms);
        EXPECT_FALSE(health.check(t0 + 300ms, true, 0));  // one probe: still on its way
        // The second answer is what turns the shortfall into a doubt: the 20 reported by the
        // previous probe should have arrived by now, but delivery stands at 15.
        health.leader_answered(t0 + 600ms, 20);
        EXPECT_EQ(health.check(t0 + 700ms, true, 0), CacheReset::Lagging);
    }
    {
        // Delivered in time: healthy.
        WatchHealth health(2000ms);
        health.started(t0, 0);
        health.consumer_made(10);
        health.leader_answered(t0 + 100ms, 20);
        health.message(1, 20, t0 + 200ms);
        // The leader is already at 21 while the watch is at 20. Only the previous answer, 20, has
        // to be reached, so a change just stored does not count as lag.
        health.leader_answered(t0 + 600ms, 21);
        EXPECT_FALSE(health.check(t0 + 700ms, true, 0));
    }
}

TEST(WatchHealth, EveryDoubtHasItsCause) {
    const auto t0 = WatchHealth::Clock::time_point{} + 1h;
    struct Case {
        const char* name;
        void (*act)(WatchHealth&, WatchHealth::Clock::time_point);
        bool connected;
        std::uint64_t reconnects;
        CacheReset cause;
    };
    for (const Case& c : {
             // Sequences start at 1 after `started`. Receiving 2 first skips one, a second 1
             // arrives where 2 is due, and a heartbeat naming 1 reports a message that never came.
             Case{"a message skipped", [](WatchHealth& h, auto t) { h.message(2, 2, t); }, true, 0, CacheReset::Gap},
             Case{"a repeated message", [](WatchHealth& h, auto t) { h.message(1, 1, t); h.message(1, 1, t); }, true, 0,
                  CacheReset::Gap},
             Case{"a heartbeat ahead", [](WatchHealth& h, auto t) { h.heartbeat(1, t); }, true, 0, CacheReset::Gap},
             Case{"disconnected", [](WatchHealth&, auto) {}, false, 0, CacheReset::Reconnect},
             Case{"reconnected", [](WatchHealth&, auto) {}, true, 1, CacheReset::Reconnect},
             Case{"slow consumer", [](WatchHealth& h, auto) { h.doubt(CacheReset::SlowConsumer); }, true, 0,
                  CacheReset::SlowConsumer},
             Case{"consumer gone", [](WatchHealth& h, auto) { h.doubt(CacheReset::ConsumerGone); }, true, 0,
                  CacheReset::ConsumerGone},
             Case{"leader change", [](WatchHealth& h, auto) { h.doubt(CacheReset::LeaderChange); }, true, 0,
                  CacheReset::LeaderChange},
         }) {
        WatchHealth health(2000ms);
        health.started(t0, 0);
        // Without this answer `check` would have `LeaderSilent` to report, and the cases could not
        // show their own cause.
        health.leader_answered(t0, 0);
        c.act(health, t0 + 1ms);
        EXPECT_EQ(health.check(t0 + 2ms, c.connected, c.reconnects), c.cause) << c.name;
        EXPECT_FALSE(health.running()) << c.name;
    }
}

TEST(WatchMessage, AckSubjectsOfBothForms) {
    const auto v1 = read_ack_subject("$JS.ACK.KV_sessions.c1.1.42.7.1735689600000000000.0");
    ASSERT_TRUE(v1);
    EXPECT_EQ(v1->stream_sequence, 42u);
    EXPECT_EQ(v1->consumer_sequence, 7u);
    EXPECT_EQ(v1->time_ns, 1735689600000000000);
    // The longer form puts a domain and an account hash before the stream name and a further token
    // at the end, so the sequences sit two places later than in the short form.
    const auto v2 = read_ack_subject("$JS.ACK.dom.hash.KV_sessions.c1.1.43.8.1735689600000000001.0.xyz");
    ASSERT_TRUE(v2);
    EXPECT_EQ(v2->stream_sequence, 43u);
    EXPECT_EQ(v2->consumer_sequence, 8u);
    // Among these are a subject cut off after the sequences, a stream sequence that is not a
    // number, and one with ten tokens, too many for the short form and too few for the long one.
    for (const char* bad : {"", "_INBOX.x", "$JS.ACK.KV_sessions.c1.1.42.7", "$JS.ACK.KV_sessions.c1.1.x.7.1.0",
                            "$JS.ACK.a.b.KV_sessions.c1.1.42.7.1", "$JS.NAK.KV_sessions.c1.1.42.7.1.0"}) {
        EXPECT_FALSE(read_ack_subject(bad)) << bad;
    }
}

TEST(WatchMessage, ChangesHeartbeatsAndFlowControl) {
    const std::string_view prefix = "$KV.sessions.";
    const std::string_view ack = "$JS.ACK.KV_sessions.c1.1.42.7.5.0";
    WatchMessageParts put{"$KV.sessions.s1", ack, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt, "{}"};
    // The key is the subject without the bucket prefix, and the revision is the stream sequence 42
    // of the reply subject, not the consumer sequence 7. `std::get` throws if the message was read
    // as another kind.
    const auto change = std::get<WatchedChange>(read_watch_message(put, prefix));
    EXPECT_EQ(change.entry.key, "s1");
    EXPECT_EQ(change.entry.value, "{}");
    EXPECT_EQ(change.entry.revision, 42u);
    EXPECT_EQ(change.entry.operation, Operation::Put);
    for (const auto& [header, operation] : {std::pair{"DEL", Operation::Delete}, std::pair{"PURGE", Operation::Purge}}) {
        WatchMessageParts marker = put;
        marker.operation = header;
        const auto removed = std::get<WatchedChange>(read_watch_message(marker, prefix));
        EXPECT_EQ(removed.entry.operation, operation);
        // The copied parts still carry the body "{}", yet a marker comes out with an empty value.
        EXPECT_EQ(removed.entry.value, "");
    }
    // Heartbeats and flow control requests share status 100; here they differ in description and
    // in having a reply subject.
    WatchMessageParts heartbeat{"_INBOX.x", "", "100", "Idle Heartbeat", "7", std::nullopt, std::nullopt, ""};
    EXPECT_EQ(std::get<WatchHeartbeat>(read_watch_message(heartbeat, prefix)).last_consumer_sequence, 7u);
    heartbeat.stalled = "$JS.FC.x";
    EXPECT_EQ(std::get<WatchHeartbeat>(read_watch_message(heartbeat, prefix)).stalled_reply, "$JS.FC.x");
    WatchMessageParts flow{"_INBOX.x", "$JS.FC.y", "100", "FlowControl Request", std::nullopt, std::nullopt,
                           std::nullopt, ""};
    EXPECT_EQ(std::get<WatchFlowControl>(read_watch_message(flow, prefix)).reply, "$JS.FC.y");
    // A consumer deleted, another bucket's subject, a change without delivery facts.
    WatchMessageParts gone{"_INBOX.x", "", "409", "Consumer Deleted", std::nullopt, std::nullopt, std::nullopt, ""};
    EXPECT_TRUE(std::holds_alternative<WatchUnreadable>(read_watch_message(gone, prefix)));
    WatchMessageParts other = put;
    other.subject = "$KV.other.s1";
    EXPECT_TRUE(std::holds_alternative<WatchUnreadable>(read_watch_message(other, prefix)));
    // The reply subject carries the sequences. Without it the change has no revision, and the
    // cache could not order it against what it holds.
    WatchMessageParts bare = put;
    bare.reply = "";
    EXPECT_TRUE(std::holds_alternative<WatchUnreadable>(read_watch_message(bare, prefix)));
}

TEST(WatchMessage, TheLeadersAnswersToProbesAndToTheConsumersCreation) {
    const auto clustered = read_stream_info(R"({"config":{},"state":{"messages":3,"last_seq":42},"cluster":{"leader":"n2"}})");
    ASSERT_TRUE(clustered);
    EXPECT_EQ(clustered->last_sequence, 42u);
    EXPECT_EQ(clustered->leader, "n2");
    // A server outside a cluster names no leader, which reads as an empty name and not as a
    // failure. A last sequence of 0, an empty stream, is valid as well.
    const auto single = read_stream_info(R"({"state":{"last_seq":0}})");
    ASSERT_TRUE(single);
    EXPECT_EQ(single->last_sequence, 0u);
    EXPECT_EQ(single->leader, "");
    // An error makes the answer unusable even when a well-formed state comes with it. The sequence
    // must be present and a non-negative JSON number; the string "1" is refused.
    for (const char* bad : {"", "[]", R"({"error":{"code":503},"state":{"last_seq":1}})", R"({"state":{}})",
                            R"({"state":{"last_seq":-1}})", R"({"state":{"last_seq":"1"}})", R"({"state":5})"}) {
        EXPECT_FALSE(read_stream_info(bad)) << bad;
    }
    EXPECT_EQ(read_consumer_created(R"({"name":"c1","delivered":{"consumer_seq":0,"stream_seq":17}})"), 17u);
    // Missing delivery facts count as a start at 0, whereas an answer without a name, such as "{}"
    // below, is refused.
    EXPECT_EQ(read_consumer_created(R"({"name":"c1"})"), 0u);
    for (const char* bad : {"", "{}", R"({"error":{"code":400},"name":"c1"})", "[]"}) {
        EXPECT_FALSE(read_consumer_created(bad)) << bad;
    }
}

TEST(CacheSize, SizesAndBadValues) {
    EXPECT_EQ(parse_cache_size("65536"), 65536u);
    EXPECT_EQ(parse_cache_size("64KiB"), 65536u);
    EXPECT_EQ(parse_cache_size("64MiB"), std::size_t{64} << 20);
    EXPECT_EQ(parse_cache_size("2GiB"), std::size_t{2} << 30);
    // The largest size accepted. The shifted operand is a `std::size_t` because 1 << 40 does not
    // fit an `int`.
    EXPECT_EQ(parse_cache_size("1024GiB"), std::size_t{1} << 40);
    // The range runs from 64 KiB to 1024 GiB, both included, so 65535 and 63KiB (64512) fall short
    // and 1025GiB is too much. Units are matched exactly, including case, with no spaces, signs or
    // fractions, and a number too long for the type is refused instead of wrapping.
    for (const char* bad : {"", "0", "65535", "63KiB", "1025GiB", "64MB", "64 MiB", "64mib", "-1MiB", "1.5MiB",
                            "MiB", "99999999999999999999999", "64MiB ", "0x100000"}) {
        EXPECT_FALSE(parse_cache_size(bad)) << bad;
    }
    // The environment is passed in as a function, so the test need not touch the real one. An
    // unset variable is a valid outcome holding no size, separate from the `StartupError` that a
    // malformed value gives.
    const auto unset = read_cache_size([](const char*) { return std::optional<std::string>{}; });
    ASSERT_TRUE(std::holds_alternative<std::optional<std::size_t>>(unset));
    EXPECT_FALSE(std::get<std::optional<std::size_t>>(unset));
    const auto bad = read_cache_size([](const char*) { return std::optional<std::string>{"64MB"}; });
    ASSERT_TRUE(std::holds_alternative<StartupError>(bad));
    EXPECT_EQ(std::get<StartupError>(bad).text, "invalid VELLGARD_SESSION_CACHE \"64MB\"");
}

}  // namespace
}  // namespace vellgard
