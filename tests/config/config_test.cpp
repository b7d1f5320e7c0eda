#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace vellgard {
namespace {

namespace fs = std::filesystem;

// Each test writes its files into a fresh directory of its own.
class LoadConfig : public ::testing::Test {
protected:
    // mkdtemp replaces the X's in place, so it needs a writable string. The directory is
    // remembered only after it was created; a failed assertion leaves dir_ empty.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vellgard-config-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The overload with an error code does not throw when the directory cannot be removed, so
        // cleaning up cannot fail a test.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The counter gives every call its own file, so one test can load many texts. Binary mode
    // keeps the bytes as given, and the temporary stream is closed at the end of its statement,
    // before the path is handed on.
    std::string write(const std::string& text) {
        const fs::path path = dir_ / ("config-" + std::to_string(++count_) + ".yml");
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // The message of a file that must fail.
    std::string fault(const std::string& text) {
        auto loaded = load_config(write(text));
        if (!std::holds_alternative<std::string>(loaded)) {
            // ADD_FAILURE does not stop the test. The empty string returned next lets the
            // remaining checks run.
            ADD_FAILURE() << "loaded:\n" << text;
            return {};
        }
        return std::get<std::string>(loaded);
    }

    // The counterpart of fault: the text must load. On an error the message and the text are
    // shown, and a default Config is returned so that the test can go on.
    Config loads(const std::string& text) {
        auto loaded = load_config(write(text));
        if (!std::holds_alternative<Config>(loaded)) {
            ADD_FAILURE() << std::get<std::string>(loaded) << "\nfor:\n" << text;
            return {};
        }
        return std::get<Config>(loaded);
    }

    fs::path dir_;
    int count_ = 0;
};

constexpr const char* kValid =
    "auth:\n"
    "  idle_timeout: PT30M\n"
    "  absolute_timeout: PT8H\n"
    "  vexor_psk: secret\n";

// Durations keep the parts they were written with: PT30M is minute 30 and hour 0, not half an
// hour.
TEST_F(LoadConfig, ReadsTheThreeSettings) {
    const Config config = loads(kValid);
    EXPECT_EQ(config.auth.idle_timeout.minute, 30.0f);
    EXPECT_EQ(config.auth.idle_timeout.hour, 0.0f);
    EXPECT_EQ(config.auth.absolute_timeout.hour, 8.0f);
    EXPECT_EQ(config.auth.vexor_psk, "secret");
}

// The numbers are Linux error codes. A missing file and a missing parent directory give the same
// message, while a path that goes through a regular file gives code 20 instead.
TEST_F(LoadConfig, ReportsTheOperatingSystemsMessage) {
    EXPECT_EQ(std::get<std::string>(load_config((dir_ / "absent.yml").string())), "No such file or directory (os error 2)");
    EXPECT_EQ(std::get<std::string>(load_config(dir_.string())), "Is a directory (os error 21)");
    EXPECT_EQ(std::get<std::string>(load_config((dir_ / "absent" / "config.yml").string())),
              "No such file or directory (os error 2)");
    const std::string file = write(kValid);
    EXPECT_EQ(std::get<std::string>(load_config(file + "/config.yml")), "Not a directory (os error 20)");
}

// Only a regular file is read, up to 1 MiB; a FIFO without a writer or a device ends the load at once.
TEST_F(LoadConfig, ReadsRegularFilesOfUpTo1MiB) {
    const std::string fifo = (dir_ / "fifo.yml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string padded = kValid;
    padded += "#" + std::string(1024 * 1024 - padded.size() - 2, 'x') + "\n";
    ASSERT_EQ(padded.size(), 1024u * 1024u);
    const std::string at_bound = write(padded);
    const std::string over = write(padded + "\n");
    ASSERT_EQ(::symlink(at_bound.c_str(), (dir_ / "link.yml").c_str()), 0);
    struct Case {
        std::string path;
        const char* message;  // nothing: loads
    };
    const Case cases[] = {
        {fifo, "the configuration file is not a regular file"},
        {"/dev/zero", "the configuration file is not a regular file"},
        {"/dev/null", "the configuration file is not a regular file"},
        {over, "the configuration file is larger than 1 MiB"},
        {at_bound, nullptr},
        {(dir_ / "link.yml").string(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto loaded = load_config(c.path);
        if (c.message == nullptr) {
            ASSERT_TRUE(std::holds_alternative<Config>(loaded)) << std::get<std::string>(loaded);
            EXPECT_EQ(std::get<Config>(loaded).auth.vexor_psk, "secret");
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(loaded));
            EXPECT_EQ(std::get<std::string>(loaded), c.message);
        }
    }
}

TEST_F(LoadConfig, TakesExactlyOneDocument) {
    EXPECT_EQ(fault(""), "EOF while parsing a value");
    EXPECT_EQ(fault("# only a comment\n\n"), "EOF while parsing a value");
    EXPECT_EQ(fault(std::string(kValid) + "---\nother: 1\n"),
              "deserializing from YAML containing more than one document is not supported");
    EXPECT_EQ(fault(std::string("---\n") + kValid + "...\n---\n"),
              "deserializing from YAML containing more than one document is not supported");
    // An explicit end with nothing after it is still one document.
    loads(std::string("---\n") + kValid + "...\n");
    // The file's structure is judged before its first document is mapped.
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"auth: {}\n---\nother: 1\n", "deserializing from YAML containing more than one document is not supported"},
        {"---\n---\n", "deserializing from YAML containing more than one document is not supported"},
        {"---\n---\nauth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n",
         "deserializing from YAML containing more than one document is not supported"},
        {"- a\n---\n- b\n", "deserializing from YAML containing more than one document is not supported"},
        // A second document is a fault as soon as it begins, whatever follows in it.
        {"auth: {}\n---\n[\n", "deserializing from YAML containing more than one document is not supported"},
        // A syntax error before the second document begins is the first fault.
        {"auth: 5\nx: [\n---\n", "did not find expected node content at line 3 column 1, while parsing a flow node"},
    };
    for (const auto& c : cases) EXPECT_EQ(fault(c.yaml), c.message) << c.yaml;
}

// An empty value, "null" and "~" all reach the check for missing fields instead of being refused
// as the wrong type. The position is that of the empty value: for "auth:" it is column 6, right
// behind the colon, and for "auth: null" it is column 7, where the word starts.
TEST_F(LoadConfig, EmptyOrNullWhereAMappingIsExpectedIsAnEmptyMapping) {
    EXPECT_EQ(fault("---\n"), "missing field `auth` at line 2 column 1");
    EXPECT_EQ(fault("~\n"), "missing field `auth`");
    EXPECT_EQ(fault("auth:\n"), "auth: missing field `idle_timeout` at line 1 column 6");
    EXPECT_EQ(fault("auth: null\n"), "auth: missing field `idle_timeout` at line 1 column 7");
    EXPECT_EQ(fault("other: 1\nauth: ~\n"), "auth: missing field `idle_timeout` at line 2 column 7");
}

// Which field is named depends on the order idle_timeout, absolute_timeout, vexor_psk, not on the
// order in the file. In the fourth case absolute_timeout is written first and vexor_psk is the one
// reported.
TEST_F(LoadConfig, ReportsMissingFieldsInDeclaredOrderAtTheMappingsStart) {
    // A mapping that starts at the very first character of the file is reported without a
    // position; a comment line before it is enough to bring the position back.
    EXPECT_EQ(fault("other: 1\n"), "missing field `auth`");
    EXPECT_EQ(fault("# settings\nother: 1\n"), "missing field `auth` at line 2 column 1");
    EXPECT_EQ(fault("auth:\n  vexor_psk: k\n"), "auth: missing field `idle_timeout` at line 2 column 3");
    EXPECT_EQ(fault("auth:\n  vexor_psk: k\n  idle_timeout: PT1M\n"),
              "auth: missing field `absolute_timeout` at line 2 column 3");
    EXPECT_EQ(fault("auth:\n  absolute_timeout: PT1M\n  idle_timeout: PT1M\n"),
              "auth: missing field `vexor_psk` at line 2 column 3");
    EXPECT_EQ(fault("auth: {vexor_psk: k}\n"), "auth: missing field `idle_timeout` at line 1 column 7");
}

// A key in another case is an unknown key and is skipped, so the complaint is about the field that
// was not found and not about the misspelt one.
TEST_F(LoadConfig, MatchesKeysExactly) {
    EXPECT_EQ(fault("Auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n"), "missing field `auth`");
    EXPECT_EQ(fault("auth:\n  Idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n"),
              "auth: missing field `idle_timeout` at line 2 column 3");
    // Quoted keys are keys all the same.
    loads("'auth':\n  \"idle_timeout\": PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n");
}

// The skipped values hold names that are known elsewhere, such as auth under "other" and vexor_psk
// under "deeper". None of them may be taken for the real setting. A sequence used as a key is
// skipped with its value too, and "Auth" is no repetition of "auth".
TEST_F(LoadConfig, SkipsUnknownKeysWithTheirWholeValue) {
    const Config config = loads(
        "other:\n"
        "  auth: [1, 2]\n"
        "auth:\n"
        "  extra:\n"
        "    idle_timeout: [not, a, duration]\n"
        "    deeper: {auth: {vexor_psk: nope}}\n"
        "  idle_timeout: PT30M\n"
        "  list: [a, {b: c}, [d]]\n"
        "  absolute_timeout: PT8H\n"
        "  vexor_psk: k\n"
        "? [complex, key]\n"
        ": value\n"
        "Auth: ignored\n");
    EXPECT_EQ(config.auth.vexor_psk, "k");
    EXPECT_EQ(config.auth.idle_timeout.minute, 30.0f);
}

// The position is that of the second key, not of its value.
TEST_F(LoadConfig, ReportsARepeatedKnownKeyAtTheRepetition) {
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT1M\n  idle_timeout: PT2M\n"),
              "auth: duplicate field `idle_timeout` at line 3 column 3");
    // The repetition is noticed before its value is examined: "again" would be the wrong type for
    // auth, yet the duplicate is what gets reported.
    EXPECT_EQ(fault(std::string(kValid) + "auth: again\n"), "duplicate field `auth` at line 5 column 1");
    // Unknown keys may repeat.
    loads(std::string("x: 1\nx: 2\n") + kValid);
}

TEST_F(LoadConfig, ReportsValuesOfTheWrongKind) {
    EXPECT_EQ(fault("- a\n"), "invalid type: sequence, expected struct Config");
    EXPECT_EQ(fault("---\n- a\n"), "invalid type: sequence, expected struct Config at line 2 column 1");
    EXPECT_EQ(fault("hello\n"), "invalid type: string of 5 bytes, expected struct Config");
    EXPECT_EQ(fault("auth: 5\n"), "auth: invalid type: integer of 1 byte, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: -0x10\n"), "auth: invalid type: integer of 5 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: 1.5\n"), "auth: invalid type: floating point of 3 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: 1e3\n"), "auth: invalid type: floating point of 3 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: .inf\n"), "auth: invalid type: floating point of 4 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: true\n"), "auth: invalid type: boolean of 4 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: 007\n"), "auth: invalid type: string of 3 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: '5'\n"), "auth: invalid type: string of 1 byte, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: \"a\\tb\"\n"), "auth: invalid type: string of 3 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth: ''\n"), "auth: invalid type: string of 0 bytes, expected struct Auth at line 1 column 7");
    // A scalar is named by its kind and length, never quoted: a key given as the file stays unseen.
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIHn0P2EuQ2bZbDb5qE5n0l0m0kqk2nXz0mVv0oQ0m0kq\n-----END PRIVATE KEY-----\n";
    EXPECT_EQ(fault(pem), "invalid type: string of 118 bytes, expected struct Config");  // lines folded
    EXPECT_EQ(fault("auth: |\n  secret\n"), "auth: invalid type: string of 7 bytes, expected struct Auth at line 1 column 7");
    EXPECT_EQ(fault("auth:\n  - a\n"), "auth: invalid type: sequence, expected struct Auth at line 2 column 3");
    EXPECT_EQ(fault("auth:\n  idle_timeout: [PT1M]\n"),
              "auth.idle_timeout: invalid type: sequence, expected an iso8601 duration format at line 2 column 17");
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT1M\n  absolute_timeout:\n    hours: 8\n"),
              "auth.absolute_timeout: invalid type: map, expected an iso8601 duration format at line 4 column 5");
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT1M\n  absolute_timeout: PT1H\n  vexor_psk: {a: 1}\n"),
              "auth.vexor_psk: invalid type: map, expected a string at line 4 column 14");
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT1M\n  absolute_timeout: PT1H\n  vexor_psk: [k]\n"),
              "auth.vexor_psk: invalid type: sequence, expected a string at line 4 column 14");
}

// Two positions appear in these messages. The first is an offset from 0 inside the duration text,
// the second the line and column of the value in the file. For "PT" the offset 2 is the end of the
// text.
TEST_F(LoadConfig, ReportsDurationsThatDoNotParse) {
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT\n"),
              "auth.idle_timeout: Parse error: Verify in \"PT\" at position 2 at line 2 column 17");
    // Designators in lower case are refused at the very first character.
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT30M\n  absolute_timeout: 'pt8h'\n  vexor_psk: k\n"),
              "auth.absolute_timeout: Parse error: Tag in \"pt8h\" at position 0 at line 3 column 21");
    // The bare number is handed to the duration parser as text instead of being refused as an
    // integer.
    EXPECT_EQ(fault("auth:\n  idle_timeout: 30\n"),
              "auth.idle_timeout: Parse error: Tag in \"30\" at position 0 at line 2 column 17");
    // The key is present, so this is a duration with empty text and not a missing field. The value
    // is placed right behind the colon, at column 16.
    EXPECT_EQ(fault("auth:\n  idle_timeout:\n"),
              "auth.idle_timeout: Parse error: Tag in \"\" at position 0 at line 2 column 16");
    // A comma is not taken as a decimal separator.
    EXPECT_EQ(fault("auth:\n  idle_timeout: P1,5D\n"),
              "auth.idle_timeout: Parse error: Verify in \"P1,5D\" at position 1 at line 2 column 17");
    // The first fault wins: the bad duration comes before the missing fields are examined.
    EXPECT_EQ(fault("auth:\n  absolute_timeout: P1e\n"),
              "auth.absolute_timeout: Parse error: Float in \"P1e\" at position 1 at line 2 column 21");
}

// A string field takes the scalar's text whatever type YAML would give it: 12345, true and ~ stay
// as written, although ~ counts as an empty mapping where a mapping is expected.
TEST_F(LoadConfig, ReadsAnyScalarAsText) {
    struct Case {
        const char* yaml;
        const char* text;
    };
    // Each entry is placed behind an indent of two spaces, so the lines of block scalars need a
    // deeper one. "|" keeps the line break and the final newline, while ">-" folds lines into one
    // and drops the final newline.
    const Case cases[] = {
        {"vexor_psk: 12345", "12345"},
        {"vexor_psk:", ""},
        {"vexor_psk: ''", ""},
        {"vexor_psk: ~", "~"},
        {"vexor_psk: true", "true"},
        {"vexor_psk: 'it''s'", "it's"},
        {"vexor_psk: \"a\\x41\\n\"", "aA\n"},
        {"vexor_psk: |\n    line one\n    line two", "line one\nline two\n"},
        {"vexor_psk: >-\n    folded\n    text", "folded text"},
        {"vexor_psk: s3cr3t # comment", "s3cr3t"},
        {"vexor_psk: ' padded '", " padded "},
    };
    for (const auto& c : cases) {
        // Names the entry in a failure message, since all of them share the same check.
        SCOPED_TRACE(c.yaml);
        const Config config = loads(std::string("auth:\n  idle_timeout: PT1M\n  absolute_timeout: PT1H\n  ") + c.yaml + "\n");
        EXPECT_EQ(config.auth.vexor_psk, c.text);
    }
    // Durations go through the same reading of scalars, so folded and quoted forms work for them
    // as well.
    const Config block = loads("auth:\n  idle_timeout: >-\n    PT5M\n  absolute_timeout: \"P1D\"\n  vexor_psk: k\n");
    EXPECT_EQ(block.auth.idle_timeout.minute, 5.0f);
    EXPECT_EQ(block.auth.absolute_timeout.day, 1.0f);
}

TEST_F(LoadConfig, FollowsAnchorsAndAliases) {
    // One alias stands in for the whole auth mapping.
    const Config whole = loads(
        "defaults: &shared\n"
        "  idle_timeout: PT15M\n"
        "  absolute_timeout: P1D\n"
        "  vexor_psk: k\n"
        "auth: *shared\n");
    EXPECT_EQ(whole.auth.idle_timeout.minute, 15.0f);
    EXPECT_EQ(whole.auth.absolute_timeout.day, 1.0f);

    // The anchors sit inside values of unknown keys. Those values are skipped, but their anchors
    // still have to be known when the aliases are resolved.
    const Config scalars = loads(
        "timeouts: [&short PT5M, &long PT12H]\n"
        "key: &key k3y\n"
        "auth:\n"
        "  idle_timeout: *short\n"
        "  absolute_timeout: *long\n"
        "  vexor_psk: *key\n");
    EXPECT_EQ(scalars.auth.idle_timeout.minute, 5.0f);
    EXPECT_EQ(scalars.auth.absolute_timeout.hour, 12.0f);
    EXPECT_EQ(scalars.auth.vexor_psk, "k3y");

    // A fault inside aliased content points at the anchored node (which starts at its anchor).
    EXPECT_EQ(fault("bad: &bad PT\nauth:\n  idle_timeout: *bad\n"),
              "auth.idle_timeout: Parse error: Verify in \"PT\" at position 2 at line 1 column 6");
    EXPECT_EQ(fault("partial: &p\n  vexor_psk: k\nauth: *p\n"), "auth: missing field `idle_timeout` at line 1 column 10");
    // An alias without an anchor has no other node to point at, so its own position is given.
    EXPECT_EQ(fault("auth: *nowhere\n"), "unknown anchor at line 1 column 7");
    // A node that refers to itself is read only as deep as the records go.
    EXPECT_EQ(fault("auth: &self\n  idle_timeout: *self\n"),
              "auth.idle_timeout: invalid type: map, expected an iso8601 duration format at line 1 column 7");
}

TEST_F(LoadConfig, ReportsSyntaxErrorsWithTheirPlace) {
    const std::string unclosed = fault("auth:\n  idle_timeout: [PT1M\n");
    EXPECT_NE(unclosed.find(" at line "), std::string::npos) << unclosed;
    EXPECT_EQ(fault("auth: 'open\n"),
              "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 7");
    EXPECT_EQ(fault("auth:\n  idle_timeout: @x\n"),
              "found character that cannot start any token at line 2 column 17, while scanning for the next token");
    EXPECT_EQ(fault("{other: 1\n"), "did not find expected ',' or '}' at line 2 column 1, while parsing a flow mapping");
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT1M\n  absolute_timeout: PT1H\n  vexor_psk: \xff\xfe\n"),
              "invalid leading UTF-8 octet at position 65");
    EXPECT_EQ(fault("a: b: c\n"), "mapping values are not allowed in this context at line 1 column 5");
    // A syntax error anywhere in the file comes before any fault of the mapping.
    EXPECT_EQ(fault("auth:\n  idle_timeout: PT\n  x: [\n"),
              "did not find expected node content at line 4 column 1, while parsing a flow node");
    EXPECT_EQ(fault("auth:\n  idle_timeout: 5\n  absolute_timeout: PT8H\n  vexor_psk: x\nfoo: [\n"),
              "did not find expected node content at line 6 column 1, while parsing a flow node");
}

// ---------------------------------------------------------------------------------------------

TEST(FormatConfig, PrintsTheRecordWithTheKeyMasked) {
    // Parts left unset are expected as 0.0, since all six parts of a duration are printed whatever
    // their value.
    Config config;
    config.auth.idle_timeout.minute = 30.0f;
    config.auth.absolute_timeout.hour = 8.0f;
    config.auth.vexor_psk = "super secret key";
    const std::string expected =
        "Config {\n"
        "    auth: Auth {\n"
        "        idle_timeout: Duration {\n"
        "            year: 0.0,\n"
        "            month: 0.0,\n"
        "            day: 0.0,\n"
        "            hour: 0.0,\n"
        "            minute: 30.0,\n"
        "            second: 0.0,\n"
        "        },\n"
        "        absolute_timeout: Duration {\n"
        "            year: 0.0,\n"
        "            month: 0.0,\n"
        "            day: 0.0,\n"
        "            hour: 8.0,\n"
        "            minute: 0.0,\n"
        "            second: 0.0,\n"
        "        },\n"
        "        vexor_psk: \"********\",\n"
        "    },\n"
        "}";
    EXPECT_EQ(format_config(config), expected);

    ::testing::internal::CaptureStdout();
    // print_config writes the same text to standard output with one newline added.
    print_config(config);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected + "\n");

    // The mask must not depend on the key, so keys that are empty, short, long or equal to the
    // mask all have to print the same text.
    for (const char* key : {"", "k", "********", "a much longer key than the mask itself"}) {
        config.auth.vexor_psk = key;
        EXPECT_EQ(format_config(config), expected) << key;
    }
}

TEST(FormatConfig, PrintsShortestSinglePrecisionForms) {
    struct Case {
        float value;
        const char* text;
    };
    // The edges of plain notation are covered from both sides: 1e15 is written out and 1e16 has an
    // exponent, 0.0001 is written out and 1e-5 has one. 0.1 shows that the shortest form is chosen
    // for single precision; widened to double first, the value would print with many more digits.
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {30.0f, "30.0"},
        {0.5f, "0.5"},
        {1.25f, "1.25"},
        {-1.0f, "-1.0"},
        {0.1f, "0.1"},
        {10.5f, "10.5"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {0.0001f, "0.0001"},
        {1e-5f, "1e-5"},
        {-1e-5f, "-1e-5"},
        {1.5e-7f, "1.5e-7"},
        {1e-45f, "1e-45"},
        {1e16f, "1e16"},
        {2.5e16f, "2.5e16"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        Config config;
        config.auth.absolute_timeout.second = c.value;
        const std::string text = format_config(config);
        // The search text runs on to the vexor_psk line, so it can match only the seconds of
        // absolute_timeout. Without that tail the 0.0 case would also match idle_timeout.
        EXPECT_NE(text.find(std::string("            second: ") + c.text + ",\n        },\n        vexor_psk"),
                  std::string::npos)
            << c.text << "\n"
            << text;
    }
}

// Goes from file to printed text: PT0.00001S has to come out as 1e-5, each of the six parts of the
// long duration in its own place, and the empty key behind the same mask as any other.
TEST_F(LoadConfig, PrintsWhatItLoaded) {
    const Config config =
        loads("auth:\n  idle_timeout: PT0.00001S\n  absolute_timeout: P1Y2M3DT4H5M6.5S\n  vexor_psk:\n");
    const std::string text = format_config(config);
    EXPECT_NE(text.find("            second: 1e-5,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("            year: 1.0,\n            month: 2.0,\n            day: 3.0,\n"
                        "            hour: 4.0,\n            minute: 5.0,\n            second: 6.5,\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("vexor_psk: \"********\""), std::string::npos);
}

}  // namespace
}  // namespace vellgard
