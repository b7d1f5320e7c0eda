/*
 * Tests find_cookie, which looks up one name in a list of Cookie header values and returns the
 * decoded value, or nothing. A header with non-ASCII bytes or control bytes other than tab is
 * ignored whole. The rest is split at semicolons and at the first equals sign, blanks are trimmed,
 * and only then are percent escapes decoded. Pairs that do not decode to valid UTF-8 are skipped,
 * and the last remaining match wins across all headers.
 */
#include "main/cookies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vellgard {
namespace {

// An expected value of nullopt means not found, which differs from the empty string that "s="
// gives.
struct CookieCase {
    const char* what;
    std::vector<std::string_view> headers;
    std::string_view name;
    std::optional<std::string> expected;
};

class FindCookie : public ::testing::TestWithParam<CookieCase> {};

TEST_P(FindCookie, ReadsTheLastDecodableOccurrence) {
    const CookieCase& c = GetParam();
    EXPECT_EQ(find_cookie(c.headers, c.name), c.expected) << c.what;
}

using namespace std::string_view_literals;
constexpr std::string_view S = kSessionCookie;

// Trimming before decoding keeps the blanks of "%20v%20", and "s%20" decodes to a name with a
// blank that does not equal "s". Decoding runs once, so "%2541" gives "%41". A malformed escape
// stays as written, but a well-formed one that yields invalid UTF-8, such as %FF, drops its pair
// and an earlier good one is returned. The sv suffix keeps the NUL inside its literal.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindCookie,
    ::testing::Values(
        CookieCase{"no headers", {}, S, std::nullopt},
        CookieCase{"other cookies only", {"a=1; b=2"}, S, std::nullopt},
        CookieCase{"last of two wins", {"a=1; taliro-pmx-session=k1; taliro-pmx-session=k2"}, S, "k2"},
        CookieCase{"later header wins", {"taliro-pmx-session=k1", "x=y; taliro-pmx-session=k2"}, S, "k2"},
        CookieCase{"escape in value", {"taliro-pmx-session=ab%2Fcd"}, S, "ab/cd"},
        CookieCase{"lower-case hex", {"s=ab%2fcd"}, "s", "ab/cd"},
        CookieCase{"escape in name", {"%73=v"}, "s", "v"},
        CookieCase{"escaped name still compared exactly", {"s%20=v"}, "s", std::nullopt},
        CookieCase{"names are case-sensitive", {"S=v"}, "s", std::nullopt},
        CookieCase{"blanks trimmed", {" \ts \t= \tv w\t "}, "s", "v w"},
        CookieCase{"no blank after semicolon", {"a=1;s=v;b=2"}, "s", "v"},
        CookieCase{"escaped blank not trimmed", {"s=%20v%20"}, "s", " v "},
        CookieCase{"empty value", {"s="}, "s", ""},
        CookieCase{"value keeps later equals signs", {"s=a=b=="}, "s", "a=b=="},
        CookieCase{"pair without equals skipped", {"s=v; s"}, "s", "v"},
        CookieCase{"empty name skipped", {"=v; s=w; =x"}, "s", "w"},
        CookieCase{"invalid escape kept", {"s=%zz"}, "s", "%zz"},
        CookieCase{"half escape kept", {"s=%4"}, "s", "%4"},
        CookieCase{"trailing percent kept", {"s=ab%"}, "s", "ab%"},
        CookieCase{"valid then cut escape", {"s=%41%4"}, "s", "A%4"},
        CookieCase{"percent escaping percent", {"s=%2541"}, "s", "%41"},
        CookieCase{"escaped UTF-8", {"s=%C3%A9t%C3%A9"}, "s", "\xC3\xA9t\xC3\xA9"},
        CookieCase{"invalid byte skips the pair", {"s=good; s=%FF"}, "s", "good"},
        CookieCase{"cut sequence skips the pair", {"s=good; s=%C3"}, "s", "good"},
        CookieCase{"overlong form skips the pair", {"s=good; s=%C0%AF"}, "s", "good"},
        CookieCase{"surrogate skips the pair", {"s=good; s=%ED%A0%80"}, "s", "good"},
        CookieCase{"above U+10FFFF skips the pair", {"s=good; s=%F4%90%80%80"}, "s", "good"},
        CookieCase{"four-byte letter kept", {"s=%F0%9F%98%80"}, "s", "\xF0\x9F\x98\x80"},
        CookieCase{"bad name skips the pair", {"s=good; %FF=x"}, "s", "good"},
        CookieCase{"non-ASCII header ignored whole", {"s=good", "s=bad; x=\xC3\xA9"}, "s", "good"},
        CookieCase{"DEL ignores the header", {"s=good", "s=bad\x7F"}, "s", "good"},
        CookieCase{"control byte ignores the header", {"s=good", "s=bad\x01"}, "s", "good"},
        CookieCase{"NUL ignores the header", {"s=good", "s=bad\0x"sv}, "s", "good"},
        CookieCase{"tab is allowed", {"s=\tv"}, "s", "v"},
        CookieCase{"raw value unchecked", {"s= a b:*c "}, "s", "a b:*c"}));

TEST(FindCookieScale, ThousandsOfCookies) {
    std::string header;
    // The text ends in "; ", so a header that ends with it also has an empty last pair to skip.
    for (int i = 0; i < 5000; ++i) header.append("c").append(std::to_string(i)).append("=v").append(std::to_string(i)).append("; ");
    const std::string last = header + "taliro-pmx-session=end";
    const std::string first = "taliro-pmx-session=start; " + header;
    const std::string absent = header;

    // The vector holds views only, so the three strings must outlive the lookups.
    std::vector<std::string_view> headers{last};
    EXPECT_EQ(find_cookie(headers, kSessionCookie), "end");
    headers = {first};
    EXPECT_EQ(find_cookie(headers, kSessionCookie), "start");
    headers = {absent};
    EXPECT_EQ(find_cookie(headers, kSessionCookie), std::nullopt);

    std::vector<std::string> many(3000, "a=1; b=2");
    // Has to come before the views are taken, since assigning to a string can invalidate views of
    // it.
    many.back() = "taliro-pmx-session=k";
    std::vector<std::string_view> views(many.begin(), many.end());
    EXPECT_EQ(find_cookie(views, kSessionCookie), "k");
    EXPECT_EQ(find_cookie(views, "b"), "2");
}

}  // namespace
}  // namespace vellgard
