// When a refresh is due under VELLGARD_REFRESH_INTERVAL, and the memory of the refreshes under way.
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/refresh_interval.hpp"
#include "main/refresh_memory.hpp"
#include "session_store/rfc3339.hpp"

namespace vellgard {
namespace {

using Start = RefreshMemory::Start;

IsoDuration duration(const char* text) { return std::get<IsoDuration>(parse_iso_duration(text)); }

Auth auth(const char* idle) { return Auth{duration(idle), duration("PT8H"), "key"}; }

Environment environment(std::optional<std::string> value) {
    return [value = std::move(value)](const char* name) -> std::optional<std::string> {
        if (std::string(name) != kRefreshIntervalVariable || !value || value->empty()) return std::nullopt;
        return value;
    };
}

const Instant kNow{1'735'689'600, 500'000'000};

TEST(RefreshInterval, UnsetEmptyOrZeroRefreshesEveryRequest) {
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""},
                              std::optional<std::string>{"PT0S"}, std::optional<std::string>{"P0D"},
                              std::optional<std::string>{"PT1M-60S"}}) {
        const auto read = read_refresh_interval(environment(value), auth("PT30M"), kNow);
        ASSERT_TRUE(std::holds_alternative<std::optional<IsoDuration>>(read)) << value.value_or("unset");
        EXPECT_FALSE(std::get<std::optional<IsoDuration>>(read)) << value.value_or("unset");
    }
}

TEST(RefreshInterval, AnIntervalShorterThanTheIdleTimeOutIsTaken) {
    for (const char* value : {"PT5S", "PT0.5S", "PT29M59S", "PT1M-30S", "PT0.001S"}) {
        const auto read = read_refresh_interval(environment(value), auth("PT30M"), kNow);
        ASSERT_TRUE(std::holds_alternative<std::optional<IsoDuration>>(read)) << value;
        EXPECT_TRUE(std::get<std::optional<IsoDuration>>(read)) << value;
    }
    // Calendar units count as the configuration counts them.
    EXPECT_TRUE(std::holds_alternative<std::optional<IsoDuration>>(
        read_refresh_interval(environment("P1D"), auth("P1M"), kNow)));
}

TEST(RefreshInterval, BadValuesNameTheVariable) {
    struct Case {
        const char* value;
        const char* idle;
        const char* cause;
    };
    for (const Case& c : {
             Case{"5", "PT30M", R"(Parse error: Tag in "5" at position 0)"},
             Case{"PT", "PT30M", R"(Parse error: Verify in "PT" at position 2)"},
             Case{"PT-5S", "PT30M", "the interval is negative"},
             Case{"PT-0.001S", "PT30M", "the interval is negative"},
             Case{"PTinfS", "PT30M", "the interval cannot be added to a time"},
             Case{"PT30M", "PT30M", "the interval must be shorter than auth.idle_timeout"},
             Case{"PT1H", "PT30M", "the interval must be shorter than auth.idle_timeout"},
             Case{"PT1800S", "PT30M", "the interval must be shorter than auth.idle_timeout"},
         }) {
        const auto read = read_refresh_interval(environment(c.value), auth(c.idle), kNow);
        ASSERT_TRUE(std::holds_alternative<StartupError>(read)) << c.value;
        const StartupError& error = std::get<StartupError>(read);
        EXPECT_EQ(error.text, std::string("invalid VELLGARD_REFRESH_INTERVAL \"") + c.value + "\"");
        ASSERT_EQ(error.causes.size(), 1u) << c.value;
        EXPECT_EQ(error.causes[0], c.cause) << c.value;
    }
}

TEST(RefreshInterval, DueOnceTheAccessTimeIsOlderThanTheInterval) {
    const IsoDuration interval = duration("PT5S");
    struct Case {
        std::int64_t seconds_ago;
        std::int64_t nanos_ago;
        bool due;
    };
    for (const Case& c : {Case{0, 0, false}, Case{4, 999'999'999, false}, Case{5, 0, false}, Case{5, 1, true},
                          Case{6, 0, true}, Case{-60, 0, false}}) {
        std::int64_t seconds = kNow.seconds - c.seconds_ago;
        std::int64_t nanos = std::int64_t{kNow.nanos} - c.nanos_ago;
        if (nanos < 0) {
            nanos += 1'000'000'000;
            --seconds;
        }
        // The same instant written at UTC and at +02:00.
        for (std::int32_t offset : {0, 7200}) {
            const OffsetDateTime atime{Instant{seconds, static_cast<std::uint32_t>(nanos)}, offset};
            EXPECT_EQ(refresh_due(interval, atime, kNow), c.due) << c.seconds_ago << "s " << c.nanos_ago << "ns";
        }
    }
}

TEST(RefreshInterval, RecordWithoutAReadableAccessTimeIsDue) {
    const IsoDuration interval = duration("PT5S");
    const std::string fresh = format_atime(kNow);
    EXPECT_FALSE(refresh_due(interval, nlohmann::json{{"atime", fresh}}, kNow));
    for (const nlohmann::json& record : {nlohmann::json{{"atime", "yesterday"}}, nlohmann::json{{"atime", 5}},
                                         nlohmann::json::object(), nlohmann::json::array()}) {
        EXPECT_TRUE(refresh_due(interval, record, kNow)) << record.dump();
    }
}

TEST(RefreshMemory, OneRefreshPerSessionAndRevision) {
    RefreshMemory memory;
    EXPECT_EQ(memory.begin("s", 10), Start::Tracked);
    // Under way: requests that read the same or an older revision start none.
    EXPECT_EQ(memory.begin("s", 10), Start::Skip);
    EXPECT_EQ(memory.begin("s", 9), Start::Skip);
    // Other keys are their own.
    EXPECT_EQ(memory.begin("t", 10), Start::Tracked);
    memory.end("s", 10, 12);
    // Stored at 12: lookups answered after the write with the older revision start none.
    EXPECT_EQ(memory.begin("s", 10), Start::Skip);
    EXPECT_EQ(memory.begin("s", 11), Start::Skip);
    // The stored revision itself or a newer one (another writer) starts one when due.
    EXPECT_EQ(memory.begin("s", 12), Start::Tracked);
    EXPECT_EQ(memory.begin("s", 12), Start::Skip);
    memory.end("s", 12, std::nullopt);
    // Lost or failed: forgotten, the next due request starts one.
    EXPECT_EQ(memory.begin("s", 12), Start::Tracked);
    EXPECT_EQ(memory.keys(), 2u);
}

TEST(RefreshMemory, ANewerRecordTakesOverFromTheRefreshUnderWay) {
    RefreshMemory memory;
    EXPECT_EQ(memory.begin("s", 10), Start::Tracked);
    EXPECT_EQ(memory.begin("s", 15), Start::Tracked);
    EXPECT_EQ(memory.begin("s", 15), Start::Skip);
    // The older one's end (its write lost against 15) leaves the newer one's in place.
    memory.end("s", 10, std::nullopt);
    EXPECT_EQ(memory.begin("s", 15), Start::Skip);
    memory.end("s", 15, 16);
    EXPECT_EQ(memory.begin("s", 15), Start::Skip);
    EXPECT_EQ(memory.begin("s", 16), Start::Tracked);
}

TEST(RefreshMemory, BoundedInKeysAndBytes) {
    RefreshMemory memory(3, 10);
    EXPECT_EQ(memory.begin("a", 1), Start::Tracked);
    EXPECT_EQ(memory.begin("b", 1), Start::Tracked);
    EXPECT_EQ(memory.begin("c", 1), Start::Tracked);
    // Full of refreshes under way: the next is started untracked.
    EXPECT_EQ(memory.begin("d", 1), Start::Untracked);
    EXPECT_EQ(memory.begin("d", 1), Start::Untracked);
    // A stored one makes room, the oldest stored first.
    memory.end("b", 1, 2);
    memory.end("a", 1, 2);
    EXPECT_EQ(memory.begin("d", 1), Start::Tracked);  // b given up
    EXPECT_EQ(memory.begin("a", 1), Start::Skip);     // a kept
    EXPECT_EQ(memory.begin("b", 1), Start::Tracked);  // a given up now
    EXPECT_EQ(memory.keys(), 3u);
    // Bytes: a key longer than the bound is never kept; longer keys push out stored ones.
    EXPECT_EQ(memory.begin("0123456789a", 1), Start::Untracked);
    memory.end("c", 1, 2);
    memory.end("d", 1, 2);
    memory.end("b", 1, 2);
    EXPECT_EQ(memory.begin("012345678", 1), Start::Tracked);
    EXPECT_EQ(memory.keys(), 2u);
    EXPECT_EQ(memory.begin("b", 1), Start::Skip);
    EXPECT_LE(memory.key_bytes(), 10u);
    EXPECT_LE(memory.keys(), 3u);
}

TEST(RefreshMemory, ManyThreadsOneSessionOneTrackedRefresh) {
    RefreshMemory memory;
    std::atomic<int> tracked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (memory.begin("s", 7) == Start::Tracked) ++tracked;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(tracked.load(), 1);
}

}  // namespace
}  // namespace vellgard
