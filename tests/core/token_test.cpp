/*
 * Checks issue_token, which builds a signed token of three base64url parts joined by dots: header,
 * claims and an HMAC-SHA256 signature. The tests split the token, decode the first two parts and
 * compare them as exact text, then compare the signature with one computed separately through
 * OpenSSL. Fixed and stepped clocks show which reading sets the expiry and which the issue time.
 * The last tests cover the claims text and the scheme prefix on their own.
 */
#include "main/token.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "test_support.hpp"

namespace vellgard {
namespace {

using testing::base64url_decode;
using testing::FixedClock;
using testing::SequenceClock;

// The nanoseconds are at their highest, so any rounding up would show as 1714557601 in the claims.
constexpr Instant kNow{1714557600, 999'999'999};  // 2024-05-01T10:00:00.999999999Z

std::vector<std::string> split(const std::string& token) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        // On the last part dot is npos and the count is huge, but substr cuts it to what is left.
        // Empty parts are kept, so a stray dot changes the number of parts.
        parts.push_back(token.substr(start, dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// The signature computed with OpenSSL's one-shot HMAC and padded base64, apart from the code under test.
std::string expected_signature(std::string_view key, std::string_view signing_input) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &size);
    // For a 32-byte MAC this is 4 * 11 + 1 = 45: EVP_EncodeBlock writes 44 characters and a
    // closing NUL. The resize drops the NUL and the loop at the end one padding sign, leaving the
    // 43 characters that the test below expects.
    std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), mac, static_cast<int>(size));
    encoded.resize(static_cast<std::size_t>(n));
    for (char& c : encoded) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
    return encoded;
}

Auth auth_with_key(std::string key) {
    Auth auth;
    auth.vexor_psk = std::move(key);
    return auth;
}

TEST(IssueToken, EveryPartHasItsExactBytes) {
    const struct {
        std::string username;
        std::string sub_json;
    } cases[] = {
        {"alice", R"("alice")"},
        {"al\"ice", R"("al\"ice")"},
        {"line\nfeed", R"("line\nfeed")"},
        {"back\\slash/and\x7F", "\"back\\\\slash/and\x7F\""},
        {"\x01\x1F\b\f\r\t", R"("\u0001\u001f\b\f\r\t")"},
        {"\xC3\x89mile \xE6\x97\xA5\xE6\x9C\xAC", "\"\xC3\x89mile \xE6\x97\xA5\xE6\x9C\xAC\""},
        {"", R"("")"},
    };
    // The non-ASCII letter, the blank and the final newline all belong to the key, so trimming or
    // converting it would change the signature.
    const std::string key = "s3cr\xC3\xABt key \n";
    const FixedClock clock(kNow);
    for (const auto& c : cases) {
        const auto token = issue_token(c.username, auth_with_key(key), clock);
        ASSERT_TRUE(token.has_value()) << c.username;
        EXPECT_EQ(token->find('='), std::string::npos) << *token;
        EXPECT_EQ(token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
                  std::string::npos);

        const auto parts = split(*token);
        ASSERT_EQ(parts.size(), 3u) << *token;
        // The header is compared in its encoded form because the order of typ and alg affects the
        // signed bytes.
        EXPECT_EQ(parts[0], "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiJ9");
        EXPECT_EQ(base64url_decode(parts[0]), R"({"typ":"JWT","alg":"HS256"})");
        EXPECT_EQ(base64url_decode(parts[1]),
                  "{\"sub\":" + c.sub_json + R"(,"real_user":null,"exp":1714557610,"iat":1714557600})");
        EXPECT_EQ(parts[2].size(), 43u);
        // The signature covers the two encoded parts and the dot between them, not the decoded
        // JSON.
        EXPECT_EQ(parts[2], expected_signature(key, parts[0] + "." + parts[1]));
    }
}

TEST(IssueToken, EmptyKeyStillSigns) {
    // The independent reference itself, checked against the known HMAC-SHA256 of nothing under nothing.
    EXPECT_EQ(base64url_decode(expected_signature("", "")),
              base64url_decode("thNnmggU2ex3L5XXeMNfxf8Wl8STcVZTxscSFEKSxa0"));

    const FixedClock clock(kNow);
    const auto token = issue_token("alice", auth_with_key(""), clock);
    ASSERT_TRUE(token.has_value());
    const auto parts = split(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[2], expected_signature("", parts[0] + "." + parts[1]));
    // Shows that the comparison above depends on the key, so an empty key is really used as empty.
    EXPECT_NE(parts[2], expected_signature("k", parts[0] + "." + parts[1]));
}

TEST(IssueToken, ReadsTheClockForExpiryThenForIssue) {
    // A second boundary between the two readings makes the lifetime 9 seconds.
    const SequenceClock clock({{1714557600, 999'999'999}, {1714557601, 0}});
    const auto token = issue_token("alice", auth_with_key("k"), clock);
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(clock.calls, 2u);
    EXPECT_EQ(base64url_decode(split(*token)[1]),
              R"({"sub":"alice","real_user":null,"exp":1714557610,"iat":1714557601})");

    // Before the epoch whole seconds round down, like the instant itself.
    const FixedClock before({-2, 500'000'000});
    EXPECT_EQ(base64url_decode(split(*issue_token("a", auth_with_key("k"), before))[1]),
              R"({"sub":"a","real_user":null,"exp":8,"iat":-2})");
}

TEST(IssueToken, SameUserKeyAndSecondGiveTheSameToken) {
    const FixedClock clock(kNow);
    const FixedClock same_second({kNow.seconds, 0});
    const auto token = issue_token("alice", auth_with_key("k"), clock);
    // Two empty results would also be equal, but then the two checks below would fail.
    EXPECT_EQ(token, issue_token("alice", auth_with_key("k"), same_second));
    EXPECT_NE(token, issue_token("alice", auth_with_key("k2"), clock));
    EXPECT_NE(token, issue_token("bob", auth_with_key("k"), clock));
}

TEST(Claims, PayloadWritesRealUserWhenPresent) {
    // The values are given in the order they are written: sub, real_user, exp, iat. The real user
    // is escaped like the name, and a negative time is written as it stands.
    EXPECT_EQ(claims_json({"a", "b\"", -5, 0}), R"({"sub":"a","real_user":"b\"","exp":-5,"iat":0})");
}

TEST(AuthorizationValue, PrefixesTheScheme) { EXPECT_EQ(authorization_value("x.y.z"), "Vexor x.y.z"); }

}  // namespace
}  // namespace vellgard
