// Server URLs with their credentials masked.
#include <string>

#include <gtest/gtest.h>

#include "nats/server_url.hpp"

namespace vellgard {
namespace {

TEST(ServerUrl, PasswordsAndTokensMasked) {
    const std::pair<const char*, const char*> cases[] = {
        {"nats://h:4222", "nats://h:4222"},
        {"nats://user:pass@h:4222", "nats://user:********@h:4222"},
        {"tls://token@h", "tls://********@h"},
        {"user:p@ss@h:4222", "user:********@h:4222"},  // the last '@' ends the credentials
        {"nats://u:p@h/", "nats://u:********@h/"},
        {"nats://h/a@b", "nats://h/a@b"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

}  // namespace
}  // namespace vellgard
