/*
 * Compares read_plain_json with nlohmann's parser. The reader handles only a plain subset of JSON:
 * a result must equal the full parser's document, and an empty result means only that the full
 * parser has to decide, as it covers valid but richer texts as well as broken ones.
 */
#include "session_store/plain_json.hpp"

#include <string>

#include <gtest/gtest.h>

#include "session_store/session_record.hpp"

namespace vellgard {
namespace {

using nlohmann::json;

// The innermost empty array counts as a level: a depth of 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(PlainJson, BuildsTheDocumentOfTheFullParser) {
    const std::string cases[] = {
        R"({"valid":true,"username":"user00001@example.org","ctime":"2024-05-01T09:00:00.123456+00:00",)"
        R"("atime":"2024-05-01T10:00:00Z","roles":["user","reader"],"ip":"127.0.0.1",)"
        R"("ua":"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"})",
        " \t\r\n{ \"b\" : [ 1 , -2 , [ ] , { } ] ,\n\"a\" : { \"z\" : null , \"y\" : false } } \r\n",
        R"({"n":[0,-0,7,-7,999999999999999999,-999999999999999999,100]})",
        "{\"s\":\" !#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~\x7F\",\"\":\"\"}",
        "[]", "{}", "\"\"", "\"text\"", "0", "-0", "42", "-42", "true", "false", "null",
        nested(kMaxJsonDepth),
    };
    for (const auto& text : cases) {
        const auto plain = read_plain_json(text, kMaxJsonDepth);
        ASSERT_TRUE(plain.has_value()) << text;
        // Compared as CBOR because == on json values treats 1 and 1.0 as equal, while their
        // encodings differ.
        EXPECT_EQ(json::to_cbor(*plain), json::to_cbor(json::parse(text))) << text;
    }
    // As in nlohmann's document, a negative integer is signed and any other unsigned.
    EXPECT_TRUE(read_plain_json("-1", kMaxJsonDepth)->is_number_integer());
    EXPECT_TRUE(read_plain_json("-0", kMaxJsonDepth)->is_number_integer());
    EXPECT_TRUE(read_plain_json("1", kMaxJsonDepth)->is_number_unsigned());
}

// The limits sit right beside accepted cases: integers of 18 digits are read above and those of 19
// are left, and one level more than kMaxJsonDepth is refused. Duplicate keys are left too, in
// nested objects as well.
TEST(PlainJson, LeavesEverythingElseToTheFullParser) {
    const std::string cases[] = {
        // valid JSON beyond the plain form
        R"({"a":"line\nbreak"})", R"({"a":"\u0041"})", R"({"\/":1})", "{\"a\":\"\xC3\xA9\"}",
        R"({"a":1.5})", R"({"a":1e2})", R"({"a":1E2})", R"({"a":-0.0})",
        R"({"a":1234567890123456789})", R"({"a":-1234567890123456789})",
        R"({"a":1,"a":2})", R"({"a":{"b":1,"b":1}})",
        nested(kMaxJsonDepth + 1),
        // and what is no JSON at all
        "", " ", "{", "[1,]", R"({"a":1,})", R"({"a" 1})", R"({a:1})", "{\"a\":1} x", "{}{}",
        R"({"a":01})", R"({"a":+1})", R"({"a":-})", R"({"a":tru})", R"({"a":nul})", "[1 2]",
        "{\"a\":\"\x1F\"}", std::string("{\"a\":\"\0\"}", 8), std::string("{}\0", 3), "\"open",
    };
    for (const auto& text : cases) EXPECT_FALSE(read_plain_json(text, kMaxJsonDepth).has_value()) << text;
}

}  // namespace
}  // namespace vellgard
