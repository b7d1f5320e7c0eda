// VELLGARD_ACCESS_LOG: its values, and the line of a decided request.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "main/access_log.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

Environment with(const char* value) {
    return [value](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) != kAccessLogVariable || value == nullptr || *value == '\0') return std::nullopt;
        return std::string(value);
    };
}

TEST(AccessLog, Values) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
        const auto read = read_access_log(with(off));
        ASSERT_TRUE(std::holds_alternative<bool>(read));
        EXPECT_FALSE(std::get<bool>(read));
    }
    EXPECT_TRUE(std::get<bool>(read_access_log(with("1"))));
    for (const char* bad : {"yes", "true", " 1", "2"}) {
        // Only the exact text counts: " 1" is an error, not trimmed to "1".
        const auto read = read_access_log(with(bad));
        ASSERT_TRUE(std::holds_alternative<StartupError>(read)) << bad;
        EXPECT_EQ(std::get<StartupError>(read).text, "VELLGARD_ACCESS_LOG must be 0 or 1");
    }
}

TEST(AccessLog, TheLineOfADecidedRequest) {
    // Longer than the line shows: of the 300 characters 256 are kept, then "..." marks the cut.
    const std::string long_host(300, 'h');
    const struct {
        DecidedRequest request;
        std::string line;
    } cases[] = {
        {{AuthOutcome::Accepted, 200, "alice", "app.example.com", "/a/b", 412us},
         R"(outcome=accepted status=200 user="alice" host="app.example.com" uri="/a/b" session=* took_ms=0.412)"},
        {{AuthOutcome::NoCookie, 401, "", "", "", 3us},
         "outcome=no_cookie status=401 user=- host=- uri=- session=- took_ms=0.003"},
        // The query's values may be secrets of the site: only its presence shows.
        {{AuthOutcome::Expired, 401, "bob", "a", "/cb?code=s3cret&state=x", 1500us},
         R"(outcome=expired status=401 user="bob" host="a" uri="/cb?*" session=* took_ms=1.500)"},
        // Quotes and control characters are escaped, so a user name cannot forge fields or lines.
        {{AuthOutcome::Invalid, 401, "eve\" status=200\n", "", "", 0us},
         R"(outcome=invalid status=401 user="eve\" status=200\n" host=- uri=- session=* took_ms=0.000)"},
        {{AuthOutcome::StoreFailure, 401, "", long_host, "", 10s},
         "outcome=store_failure status=401 user=- host=\"" + std::string(256, 'h') +
             "...\" uri=- session=* took_ms=10000.000"},
    };
    // Whole lines are compared, so field order, "-" for empty fields and the three decimals (412us
    // as 0.412) are all fixed here.
    for (const auto& c : cases) EXPECT_EQ(access_line(c.request), c.line);
}

}  // namespace
}  // namespace vellgard
