// The thinning of permission reports (their redaction is log_redaction's, tested with it).
#include <string>

#include <gtest/gtest.h>

#include "nats/permission_log.hpp"

namespace vellgard {
namespace {

TEST(PermissionLog, OneLinePerPatternAndInterval) {
    PermissionLog log;
    const auto t0 = PermissionLog::Clock::time_point{} + std::chrono::hours(1);
    const std::string a1 = "Permissions Violation for Publish to \"$KV.sessions.one\"";
    const std::string a2 = "Permissions Violation for Publish to \"$KV.sessions.two\"";
    const std::string b = "Permissions Violation for Subscription to \"_INBOX.x.*\"";
    EXPECT_EQ(log.admit(a1, t0), "Permissions Violation for Publish to \"$KV.sessions.*\"");
    EXPECT_EQ(log.admit(a2, t0 + std::chrono::seconds(1)), std::nullopt);  // same pattern, other session
    EXPECT_EQ(log.admit(b, t0 + std::chrono::seconds(2)), b);
    EXPECT_EQ(log.admit(a1, t0 + PermissionLog::kInterval - std::chrono::milliseconds(1)), std::nullopt);
    EXPECT_EQ(log.admit(a2, t0 + PermissionLog::kInterval),
              "Permissions Violation for Publish to \"$KV.sessions.*\" (2 more not reported)");
    EXPECT_EQ(log.admit(a2, t0 + 2 * PermissionLog::kInterval), "Permissions Violation for Publish to \"$KV.sessions.*\"");
}

TEST(PermissionLog, BoundedNumberOfPatterns) {
    PermissionLog log;
    const auto t0 = PermissionLog::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i <= PermissionLog::kMaxPatterns; ++i) {
        EXPECT_TRUE(log.admit("subject " + std::to_string(i), t0 + std::chrono::milliseconds(i)));
    }
    // The oldest pattern was forgotten, so it is reported again; a recent one is not.
    EXPECT_TRUE(log.admit("subject 0", t0 + std::chrono::seconds(1)));
    EXPECT_FALSE(log.admit("subject 10", t0 + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace vellgard
