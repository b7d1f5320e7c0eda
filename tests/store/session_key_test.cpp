// The session key rule: what reaches the server as a subject token.
#include <string>

#include <gtest/gtest.h>

#include "session_store/session_key.hpp"

namespace vellgard {
namespace {

TEST(SessionKey, AcceptsOnlyWhatTheClientAccepts) {
    struct Case {
        std::string key;
        bool valid;
    };
    const Case cases[] = {
        {"abc", true},
        {"Zz09-/_=.x", true},
        {"a.b", true},
        {"a..b", false},  // an empty token: a subject that no server serves
        {"a.b.c/d..", false},
        {"a...b", false},
        {"=", true},
        {std::string(kMaxKeyLength, 'k'), true},
        {std::string(kMaxKeyLength + 1, 'k'), false},
        {"", false},
        {".", false},
        {".a", false},
        {"a.", false},
        {"a b", false},
        {"a*", false},
        {"a>", false},
        {"a+b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"\xc3\xa4", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_key(c.key), c.valid) << c.key.substr(0, 20);
}

}  // namespace
}  // namespace vellgard
