// Server URLs with their credentials masked.
#include <string>
#include <string_view>
#include <vector>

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
        {"nats://h/a@b", "nats://********@b"},  // everything before the last '@' is the credentials
        {"nats://u:pa/ss@h:4222", "nats://u:********@h:4222"},
        {"nats://u:p#a?s%20s w@h", "nats://u:********@h"},
        {"nats://user:p:w@h/", "nats://user:********@h/"},  // the user name ends at the first ':'
        {"nats://t/o,k:e@n@h/", "nats://********@h/"},      // an odd user name is masked too

    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

TEST(ServerUrl, ListsSplitWhereNoCredentialsCanBe) {
    using List = std::vector<std::string_view>;
    const std::pair<const char*, List> cases[] = {
        {"nats://a,nats://b", {"nats://a", "nats://b"}},
        {"a:4222, b:4223 ,", {"a:4222", " b:4223 ", ""}},
        {"nats://u:p,w@a,tls://t,k@b", {"nats://u:p,w@a", "tls://t,k@b"}},
        {"nats://u:p,w@a, nats://b,c", {"nats://u:p,w@a", " nats://b", "c"}},
        {"nats://u:p@a,b:4222", {"nats://u:p@a", "b:4222"}},
        {"nats://u:,@a", {"nats://u:,@a"}},
        {"nats://u:p,x:/@a", {"nats://u:p,x:/@a"}},  // "x:/" is no scheme
        // an entry with credentials after one without a scheme: taken as the first one's
        {"a,u:p@b", {"a,u:p@b"}},
    };
    for (const auto& [list, expected] : cases) EXPECT_EQ(split_server_list(list), expected) << list;
}

}  // namespace
}  // namespace vellgard
