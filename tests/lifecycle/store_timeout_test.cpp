// VELLGARD_STORE_TIMEOUT: its values, its faults, and the HTTP layer's wait that follows from it.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/store_timeout.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

// Checks how the store's time-out and its silence window are read from the environment, and the
// HTTP wait computed from the time-out. Two small builders make environments that answer for a
// single variable, and the tests look at whether the returned variant holds a span or a
// StartupError. The silence window is read with a time-out as second argument, because its upper
// limit depends on it. This builder keeps its own copy of the value and reports an empty one as
// unset.
Environment with_timeout(std::optional<std::string> value) {
    return [value = std::move(value)](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) != kStoreTimeoutVariable || !value || value->empty()) return std::nullopt;
        return value;
    };
}

TEST(StoreTimeout, UnsetOrEmptyIsTheDefault) {
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        const auto read = read_store_timeout(with_timeout(value));
        ASSERT_TRUE(std::holds_alternative<std::chrono::milliseconds>(read));
        // The default is a plain span in the result, so a caller cannot tell it from PT5S set by
        // hand.
        EXPECT_EQ(std::get<std::chrono::milliseconds>(read), 5000ms);
    }
}

TEST(StoreTimeout, Values) {
    // Fractions work on minutes as well as seconds (PT0.5M is 30s). PT0.001S and PT1M are the two
    // ends of the range, both allowed.
    const struct {
        const char* text;
        std::chrono::milliseconds span;
    } cases[] = {{"PT5S", 5s}, {"PT1.5S", 1500ms}, {"PT0.001S", 1ms}, {"PT1M", 1min}, {"PT0.5M", 30s}, {"P0DT2S", 2s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto read = read_store_timeout(with_timeout(c.text));
        ASSERT_TRUE(std::holds_alternative<std::chrono::milliseconds>(read));
        EXPECT_EQ(std::get<std::chrono::milliseconds>(read), c.span);
    }
}

TEST(StoreTimeout, BadValues) {
    const std::string beyond = "expected from 1 millisecond to 1 minute, without years or months";
    // Only "5" fails in the parser; the others parse and are refused for their size or units.
    // PT0.0004S is 0.4 ms, under the lower bound, and is not rounded up to 1 ms. The very long
    // number must end in the same range error, not in an overflow.
    const struct {
        const char* value;
        std::vector<std::string> causes;
    } cases[] = {
        {"5", {"Parse error: Tag in \"5\" at position 0"}},
        {"PT0S", {beyond}},
        {"PT0.0004S", {beyond}},
        {"PT-1S", {beyond}},
        {"PT61S", {beyond}},
        {"P1D", {beyond}},
        {"P1M", {beyond}},
        {"P1Y", {beyond}},
        {"PT100000000000000000000000000000000000000000S", {beyond}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto read = read_store_timeout(with_timeout(c.value));
        ASSERT_TRUE(std::holds_alternative<StartupError>(read));
        EXPECT_EQ(std::get<StartupError>(read).text, "invalid VELLGARD_STORE_TIMEOUT \"" + std::string(c.value) + "\"");
        EXPECT_EQ(std::get<StartupError>(read).causes, c.causes);
    }
}

// Keeps the bare pointer, so the text must live as long as the environment; string literals do.
// Null and empty text both read as unset.
Environment with_silence(const char* value) {
    return [value](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) != kStoreSilenceVariable || value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
}

TEST(StoreSilence, OffUnlessSetAndShorterThanTheTimeOut) {
    for (const char* off : {static_cast<const char*>(nullptr), ""}) {
        const auto read = read_store_silence(with_silence(off), 5s);
        ASSERT_TRUE((std::holds_alternative<std::optional<std::chrono::milliseconds>>(read)));
        // Off is a successful result holding an empty optional, not an error and not a zero span.
        EXPECT_EQ(std::get<std::optional<std::chrono::milliseconds>>(read), std::nullopt);
    }
    const auto read = read_store_silence(with_silence("PT1S"), 5s);
    ASSERT_TRUE((std::holds_alternative<std::optional<std::chrono::milliseconds>>(read)));
    EXPECT_EQ(std::get<std::optional<std::chrono::milliseconds>>(read), 1000ms);
    // The window has to pass its own range and then be strictly shorter than the time-out: PT5S
    // against 5s is refused for being equal, and PT1S, fine against 5s above, is refused against
    // 500ms.
    const struct {
        const char* value;
        std::chrono::milliseconds timeout;
        std::string cause;
    } bad[] = {
        {"1", 5s, "Parse error: Tag in \"1\" at position 0"},
        {"PT0S", 5s, "expected from 1 millisecond to 1 minute, without years or months"},
        {"PT5S", 5s, "the window must be shorter than the store's time-out"},
        {"PT1S", 500ms, "the window must be shorter than the store's time-out"},
    };
    for (const auto& c : bad) {
        const auto refused = read_store_silence(with_silence(c.value), c.timeout);
        ASSERT_TRUE(std::holds_alternative<StartupError>(refused)) << c.value;
        EXPECT_EQ(std::get<StartupError>(refused).text, "invalid VELLGARD_STORE_SILENCE \"" + std::string(c.value) + "\"");
        // Exactly one cause is expected, so a value is not reported for two faults at once.
        EXPECT_EQ(std::get<StartupError>(refused).causes, std::vector<std::string>{c.cause});
    }
}

// The floor decides for short time-outs: 100ms doubled is 200ms, raised to 10s. At 5s the double
// and the floor meet, and 30s gives 60s.
TEST(StoreTimeout, TheHttpWaitIsTwiceItAndNeverBelowTenSeconds) {
    EXPECT_EQ(pending_answer_timeout(5s), 10s);
    EXPECT_EQ(pending_answer_timeout(100ms), 10s);
    EXPECT_EQ(pending_answer_timeout(30s), 60s);
}

}  // namespace
}  // namespace vellgard
