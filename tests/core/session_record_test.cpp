/*
 * Checks the two halves of refreshing a stored session: parse_session_value, which accepts or
 * refuses the stored text, and rewrite_record, which writes the parsed record back with a new
 * atime. The rewrite tests compare whole strings, so member order, escapes and number forms are
 * all fixed to the byte. The parser tests cover strictness and the nesting limit, and a last one
 * covers compact_json.
 */
#include "session_store/session_record.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vellgard {
namespace {

using nlohmann::json;

constexpr Instant kRefresh{1714561200, 250'000'000};  // 2024-05-01T11:00:00.250Z
// The new atime has three fraction digits and a numeric offset, +00:00 rather than Z.
constexpr const char* kRefreshText = "2024-05-01T11:00:00.250+00:00";

// A refused input gives a text that no expectation contains, so the test fails with a readable
// message instead of dereferencing an empty optional.
std::string rewrite(const std::string& stored) {
    const auto parsed = parse_session_value(stored);
    if (!parsed) return "<not JSON>";
    return rewrite_record(*parsed, kRefresh);
}

TEST(RewriteRecord, SortsMembersAndKeepsUnknownOnes) {
    EXPECT_EQ(rewrite(R"({"valid":true,"username":"alice","ctime":"2024-05-01T09:00:00Z",)"
                      R"("atime":"2024-05-01T10:00:00Z","roles":["admin","ops"]})"),
              std::string(R"({"atime":")") + kRefreshText +
                  R"(","ctime":"2024-05-01T09:00:00Z","roles":["admin","ops"],"username":"alice","valid":true})");
}

TEST(RewriteRecord, DropsIndentationAndSortsNestedObjects) {
    // Names sort by their bytes: B is 42 hex, the underscore 5F, small letters start at 61 and the
    // accented letter at C3, so it comes last. Objects inside arrays are sorted too, but array
    // elements keep their order.
    const std::string stored =
        "{\n  \"valid\" : true,\n  \"atime\" : \"2024-05-01T12:00:00+02:00\",\n"
        "  \"meta\" : { \"z\" : null, \"a\" : [ 1 , false , { \"y\" : 1, \"x\" : 2 } ] },\n"
        "  \"\xC3\xA9\" : 1, \"_\" : 2, \"B\" : 3\n}\n";
    EXPECT_EQ(rewrite(stored), std::string(R"({"B":3,"_":2,"atime":")") + kRefreshText +
                                   R"(","meta":{"a":[1,false,{"x":2,"y":1}],"z":null},"valid":true,)"
                                   "\"\xC3\xA9\":1}");
}

TEST(RewriteRecord, AddsAtimeWhenMissingAndLastDuplicateWins) {
    EXPECT_EQ(rewrite(R"({"valid":false,"username":"a","valid":true})"),
              std::string(R"({"atime":")") + kRefreshText + R"(","username":"a","valid":true})");
}

TEST(RewriteRecord, WritesOnlyTheRequiredEscapes) {
    EXPECT_EQ(rewrite(R"({"atime":"x","u":"\u00e9\/\u007f\"\\\b\f\n\r\t\u0000\u001F\u000b","\u0041":1})"),
              std::string(R"({"A":1,"atime":")") + kRefreshText +
                  "\",\"u\":\"\xC3\xA9/\x7F\\\"\\\\\\b\\f\\n\\r\\t\\u0000\\u001f\\u000b\"}");
}

TEST(RewriteRecord, WritesNumbersInTheirShortestForm) {
    // Floating-point values keep a mark of their type, so 1E2 becomes 100.0 and not 100. The
    // exponent form starts between 1e15 and 1e16 at the large end. Integers stay exact up to the
    // 64-bit limits; one past them, 18446744073709551616, is read as a double and written as
    // 1.8446744073709552e19.
    const struct {
        const char* stored;
        const char* written;
    } cases[] = {
        {"2.0", "2.0"},
        {"1.50", "1.5"},
        {"1E2", "100.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"1e-7", "1e-7"},
        {"1.5e-7", "1.5e-7"},
        {"0.00001", "0.00001"},
        {"123.456e1", "1234.56"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1e300", "1e300"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"0.30000000000000004", "0.30000000000000004"},
        {"42", "42"},
        {"-42", "-42"},
        {"0", "0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rewrite(std::string(R"({"atime":"","n":)") + c.stored + "}"),
                  std::string(R"({"atime":")") + kRefreshText + R"(","n":)" + c.written + "}")
            << c.stored;
    }
}

TEST(ParseSessionValue, AcceptsOneJsonTextWithSurroundingWhitespace) {
    // Any kind of JSON value passes here, not only objects; whether it holds a usable session is
    // decided elsewhere.
    const char* const cases[] = {
        " \t\r\n{\"a\":1} \t\r\n", "[1,2]", "\"text\"", "42", "null", "{}",
        "{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\\ud83d\\ude00\"}",
    };
    for (const char* text : cases) EXPECT_TRUE(parse_session_value(text).has_value()) << text;
}

TEST(ParseSessionValue, RefusesWhatIsNotJsonText) {
    // The entries with a NUL give their length, as a plain literal would end there: the first
    // would become the valid text {"a":1} and be accepted. Its 7 characters and the NUL make 8.
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "{\"a\":1} x",
        "{\"a\":1}{}",
        "{'a':1}",
        "{\"a\":01}",
        "{\"a\":NaN}",
        "/* c */ {}",
        "{\"a\":1,}",
        "{\"a\":\"\xFF\"}",            // invalid UTF-8
        "{\"a\":\"\xC0\xAF\"}",        // overlong form
        "{\"a\":\"\xED\xA0\x80\"}",    // encoded surrogate
        "{\"a\":\"\\ud800\"}",         // lone surrogate escape
        "{\"a\":\"line\nbreak\"}",     // raw control character
        std::string("{\"a\":1}\0", 8),  // NUL would end the input for the parser
        std::string("{\"a\":1}\0garbage", 15),
        std::string("{\"a\":\"\\\0\"}", 10),
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_session_value(text).has_value()) << text;
}

TEST(ParseSessionValue, LimitsNestingTo128Levels) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_session_value(nested(kMaxJsonDepth)).has_value());
    EXPECT_FALSE(parse_session_value(nested(kMaxJsonDepth + 1)).has_value());
    // The brackets are never closed, so this text is invalid at any limit; the point is that the
    // call returns even for a million levels.
    EXPECT_FALSE(parse_session_value(std::string(1'000'000, '[')).has_value());

    std::string objects;
    for (std::size_t i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
    // The empty array is a level of its own, so 128 objects around it make 129.
    objects += "[]";
    objects += std::string(kMaxJsonDepth, '}');
    EXPECT_FALSE(parse_session_value(objects).has_value());
    // Cuts the five characters of the first {"k": and the last brace, which removes one object and
    // leaves exactly 128 levels.
    objects = objects.substr(5, objects.size() - 6);
    EXPECT_TRUE(parse_session_value(objects).has_value());

    // Brackets inside strings, escaped quotes included, do not count.
    const std::string in_string = "{\"a\":\"\\\"" + std::string(1000, '[') + "\"}";
    EXPECT_TRUE(parse_session_value(in_string).has_value());
}

TEST(CompactJson, WritesValuesAsTheWarningShowsThem) {
    EXPECT_EQ(compact_json(json()), "null");
    EXPECT_EQ(compact_json(json("true")), "\"true\"");
    // The raw string holds a backslash and an n, so the newline must come out escaped and the text
    // stays on one line.
    EXPECT_EQ(compact_json(json::parse(R"( { "b" : [ 1 , 2.50 ] , "a" : "x\ny" } )")),
              R"({"a":"x\ny","b":[1,2.5]})");
}

}  // namespace
}  // namespace vellgard
