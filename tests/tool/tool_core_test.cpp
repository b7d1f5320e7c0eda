// The operator's tool without a server: its verdict on stored records and its NKeys.
#include <array>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "nkey_seed.hpp"
#include "printable_text.hpp"
#include "record_verdict.hpp"
#include "nats/nkey.hpp"

namespace vellgard::tool {
namespace {

// Stands still at the instant the test sets, so the ages of the records below are exact.
struct FixedClock final : Clock {
    Instant at;
    Instant now() const override { return at; }
};

TEST(RecordVerdict, RefusesWhatTheServiceRefuses) {
    auto loaded = config_from_text("auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n");
    ASSERT_TRUE(std::holds_alternative<Config>(loaded)) << std::get<std::string>(loaded);
    // The limits come from parsed configuration text, so the test takes the durations as the
    // service's own loader yields them: 30 minutes idle and 8 hours absolute.
    const Auth auth = std::get<Config>(loaded).auth;
    FixedClock clock;
    clock.at = Instant{1'800'000'000, 0};  // 2027-01-15T08:00:00Z
    const std::string now = "2027-01-15T08:00:00+00:00";
    // valid is pasted in without quotes, so "true" becomes a JSON boolean, while "\"yes\"" becomes
    // a JSON string and makes the record malformed.
    const auto record = [](const std::string& atime, const std::string& ctime, const std::string& valid) {
        return R"({"atime":")" + atime + R"(","ctime":")" + ctime + R"(","username":"u","valid":)" + valid + "}";
    };
    struct Case {
        std::string value;
        std::optional<Refusal> refusal;
    };
    // The times lie one minute either side of the limits at 08:00. An atime of 07:31 is 29 minutes
    // old and a ctime of 00:01 is 7 h 59 min old, so both pass; 07:29 is 31 minutes old and 23:59
    // the day before is 8 h 1 min old, so each is Expired. Text that does not parse is NotJson,
    // and JSON of the wrong shape is Malformed.
    const Case cases[] = {
        {record(now, now, "true"), std::nullopt},
        {record("2027-01-15T07:31:00+00:00", "2027-01-15T00:01:00+00:00", "true"), std::nullopt},
        {record(now, now, "false"), Refusal::Invalid},
        {record("2027-01-15T07:29:00+00:00", now, "true"), Refusal::Expired},   // idle
        {record(now, "2027-01-14T23:59:00+00:00", "true"), Refusal::Expired},   // absolute
        {record(now, now, "\"yes\""), Refusal::Malformed},
        {record("yesterday", now, "true"), Refusal::Malformed},
        {R"({"atime":"x"})", Refusal::Malformed},
        {"[1,2]", Refusal::Malformed},
        {"not json", Refusal::NotJson},
        {"", Refusal::NotJson},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(refusal_of(c.value, auth, clock), c.refusal);
    }
}

TEST(NkeySeed, EncodesSeedsThatTheServiceDecodes) {
    std::array<unsigned char, 32> raw{};
    // Gives the bytes 1, 8, 15 and so on up to 218, a fixed input whose encoding can be compared
    // as text.
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(i * 7 + 1);
    const UserNkey fixed = user_nkey_from(raw);
    // As nkeys.js 1.1.0 (the tests' npm material) encodes these bytes.
    EXPECT_EQ(fixed.seed, "SUAACCAPCYOSIKZSHFAEOTSVLRRWU4LYP6DI3FE3UKU3BN56YXGNHWVCJA");
    EXPECT_EQ(fixed.public_key, "UDSAGCMYZ7K22FZDYFU7SVVKBOPLQYM3LGJL2YJMFL2CR26HT6G7AGME");
    // Derives the public key from the seed again with the service's decoder, so encoder and
    // decoder are held to each other.
    EXPECT_EQ(nkey_public_key(fixed.seed), fixed.public_key);

    // A drawn key differs from run to run, so it can be tested only by its properties.
    const UserNkey drawn = new_user_nkey();
    EXPECT_NE(drawn.seed, fixed.seed);
    EXPECT_EQ(nkey_public_key(drawn.seed), drawn.public_key);
    // A changed character breaks the checksum.
    std::string broken = drawn.seed;
    // Puts in a different character whatever stood there. Both 'A' and 'B' are in the base32
    // alphabet, so the text still decodes.
    broken[10] = broken[10] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(nkey_public_key(broken));
}

TEST(PrintableText, NoRecordTextActsOnTheTerminalOrTheRows) {
    // Valid UTF-8 passes unchanged. Tab, newline and carriage return get their short escapes, a
    // backslash is doubled, and other control characters are written as \x and two hex digits per
    // byte, C1 controls included: U+009B becomes \xc2\x9b. Bytes that are no valid UTF-8, such as
    // overlong, surrogate, cut-off or too large sequences, are escaped one by one.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"Zo\xc3\xab \"admin\" \xe2\x82\xac \xf0\x9f\x94\x91", "Zo\xc3\xab \"admin\" \xe2\x82\xac \xf0\x9f\x94\x91"},
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"back\\slash", "back\\\\slash"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\xc2\\x9b31m \\xc2\\x85"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"cut \xe2\x82", "cut \\xe2\\x82"},
        {"above \xf4\x90\x80\x80", "above \\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable_text(c.in), c.out) << c.in;
    // Backslash::Keep leaves the backslashes of JSON text single, so its own escapes stay
    // readable, yet the raw newline and escape byte after it are still escaped.
    EXPECT_EQ(printable_text("{\"u\":\"a\\\\b\\u001b\"}\n\x1b", Backslash::Keep), "{\"u\":\"a\\\\b\\u001b\"}\\n\\x1b");
    // A forged row: the escaped line keeps its four columns and its one line.
    const std::string forged = printable_text("eve\ttrue\t2027-01-01T00:00:00+00:00\nADMIN\tmallory");
    // The input held three tabs and a newline; none may be left as a raw character.
    EXPECT_EQ(forged.find_first_of("\t\n"), std::string::npos);
}

}  // namespace
}  // namespace vellgard::tool
