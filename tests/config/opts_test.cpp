/*
 * Pins down what parse_opts returns for whole command lines, where the first argument is the
 * program path. An outcome takes one of three shapes: options with exit code 0 and no text, help
 * or version in out_text with exit code 0, or an error in err_text with exit code 2. The tables
 * pair argument lists with the expected result, and texts are compared in full, down to blank
 * lines and final newlines. Most error texts come from fails_with; those with a suggestion are
 * written out because they add a tip and a different usage line.
 */
#include "args/opts.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vellgard {
namespace {

// Copies the braced list into a vector, the argument type that the tables pass too. Only the views
// are copied; their characters are string literals, so they stay valid after the vector is gone.
OptsOutcome run(std::initializer_list<std::string_view> args) {
    const std::vector<std::string_view> all(args);
    return parse_opts(all);
}

// Builds a complete error text: message, blank line, usage line, blank line, closing hint. The
// default usage line also fits a program started as "/opt/x/vellgard", because only the last path
// component is shown.
std::string fails_with(const std::string& message, const std::string& usage = "Usage: vellgard [OPTIONS]") {
    return "error: " + message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

constexpr const char* kHelp =
    "Usage: vellgard [OPTIONS]\n"
    "\n"
    "Options:\n"
    "  -c, --config-file <CONFIG_FILE>  [default: /etc/auth/config.yml]\n"
    "  -h, --help                       Print help\n"
    "  -V, --version                    Print version\n";

// An empty list, without even a program name, has to work like a bare call, and a lone "--" ends
// the options without counting as an argument.
TEST(ParseOpts, DefaultsToTheSystemConfigurationFile) {
    for (const auto& outcome : {run({"vellgard"}), run({}), run({"vellgard", "--"})}) {
        // Asserted rather than expected, because the next line reads through opts and must not be
        // reached when it is empty.
        ASSERT_TRUE(outcome.opts);
        EXPECT_EQ(outcome.opts->config_file, "/etc/auth/config.yml");
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_EQ(outcome.out_text, "");
        EXPECT_EQ(outcome.err_text, "");
    }
}

TEST(ParseOpts, TakesTheValueInEveryUsualForm) {
    struct Case {
        std::vector<std::string_view> args;
        const char* path;
    };
    // One equals sign after -c is dropped, and a long option is split at its first equals sign
    // only, so "--config-file=a=b" gives "a=b". An empty value counts as supplied:
    // "--config-file=" gives an empty path, not the default one. A single "-" is taken as a value
    // although it starts with a hyphen.
    const Case cases[] = {
        {{"vellgard", "-c", "a.yml"}, "a.yml"},
        {{"vellgard", "-ca.yml"}, "a.yml"},
        {{"vellgard", "-c=a.yml"}, "a.yml"},
        {{"vellgard", "--config-file", "a.yml"}, "a.yml"},
        {{"vellgard", "--config-file=a.yml"}, "a.yml"},
        {{"vellgard", "--config-file=a=b"}, "a=b"},
        {{"vellgard", "--config-file="}, ""},
        {{"vellgard", "-c", ""}, ""},
        {{"vellgard", "-c", "-"}, "-"},
        {{"vellgard", "-c", "/etc/ünïcode/config.yml"}, "/etc/ünïcode/config.yml"},
        {{"vellgard", "-c", "a.yml", "--"}, "a.yml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto outcome = parse_opts(c.args);
        ASSERT_TRUE(outcome.opts) << outcome.err_text;
        EXPECT_EQ(outcome.opts->config_file, c.path);
        EXPECT_EQ(outcome.exit_code, 0);
    }
}

// The first help or version flag reached ends the parsing. So "--help stray" and "--version -c"
// succeed, though the stray argument and the -c without a value would be errors on their own, and
// in "-hx" and "-Vh" the first letter decides.
TEST(ParseOpts, PrintsHelpAndVersion) {
    for (const auto& outcome : {run({"/usr/local/bin/vellgard", "-h"}), run({"vellgard", "--help"}),
                                run({"vellgard", "-c", "a.yml", "--help"}), run({"vellgard", "--help", "stray"}),
                                run({"vellgard", "-hx"})}) {
        // There are no options here although the exit code is 0, so a caller must look at opts,
        // not at the code, to know whether to go on.
        EXPECT_FALSE(outcome.opts);
        EXPECT_EQ(outcome.out_text, kHelp);
        EXPECT_EQ(outcome.err_text, "");
        EXPECT_EQ(outcome.exit_code, 0);
    }
    // The name shown is the last component of the program path. The length 26 is 7 for "Usage: ",
    // 8 for "auth-svc", 10 for " [OPTIONS]" and 1 for the newline.
    EXPECT_EQ(run({"./bin/auth-svc", "--help"}).out_text.substr(0, 26), "Usage: auth-svc [OPTIONS]\n");
    for (const auto& outcome : {run({"vellgard", "-V"}), run({"vellgard", "--version"}),
                                run({"vellgard", "--version", "-c"}), run({"vellgard", "-Vh"})}) {
        EXPECT_FALSE(outcome.opts);
        EXPECT_EQ(outcome.out_text, "Traefik forward-auth middleware 0.3.0\n");
        EXPECT_EQ(outcome.err_text, "");
        EXPECT_EQ(outcome.exit_code, 0);
    }
}

// Arguments are judged from left to right, so an error that comes before --help wins: "foo --help"
// reports foo, and a second -c with a value is reported although --help follows. After "--" even
// "--help" is a plain, unexpected argument.
TEST(ParseOpts, RejectsAnyOtherCommandLine) {
    constexpr const char* kMissing = "a value is required for '--config-file <CONFIG_FILE>' but none was supplied";
    constexpr const char* kTwice = "the argument '--config-file <CONFIG_FILE>' cannot be used multiple times";
    struct Case {
        std::vector<std::string_view> args;
        std::string err;
    };
    // A known option after -c means that the value is missing, while an unknown one such as -x is
    // itself reported. Invalid bytes are shown in two ways: a bad value has them escaped as \xFF,
    // with a backslash doubled and valid characters such as the euro sign kept, whereas an
    // unexpected argument gets U+FFFD, one for the cut sequence E2 82.
    const Case cases[] = {
        {{"vellgard", "foo"}, fails_with("unexpected argument 'foo' found")},
        {{"/opt/x/vellgard", "-c", "a.yml", "foo"}, fails_with("unexpected argument 'foo' found")},
        {{"vellgard", "--", "foo"}, fails_with("unexpected argument 'foo' found")},
        {{"vellgard", "--", "--help"}, fails_with("unexpected argument '--help' found")},
        {{"vellgard", "-"}, fails_with("unexpected argument '-' found")},
        {{"vellgard", "-x"}, fails_with("unexpected argument '-x' found")},
        {{"vellgard", "-xh"}, fails_with("unexpected argument '-x' found")},
        {{"vellgard", "-é"}, fails_with("unexpected argument '-é' found")},
        {{"vellgard", "--foo"}, fails_with("unexpected argument '--foo' found")},
        {{"vellgard", "--foo=bar"}, fails_with("unexpected argument '--foo' found")},
        {{"vellgard", "foo", "--help"}, fails_with("unexpected argument 'foo' found")},
        {{"vellgard", "-c"}, fails_with(kMissing)},
        {{"vellgard", "--config-file"}, fails_with(kMissing)},
        {{"vellgard", "-c", "--help"}, fails_with(kMissing)},
        {{"vellgard", "-c", "-V"}, fails_with(kMissing)},
        {{"vellgard", "-c", "a.yml", "-c"}, fails_with(kMissing)},
        {{"vellgard", "-c", "-x"}, fails_with("unexpected argument '-x' found")},
        {{"vellgard", "-c", "a.yml", "-c", "b.yml"}, fails_with(kTwice)},
        {{"vellgard", "-ca.yml", "--config-file=b.yml"}, fails_with(kTwice)},
        {{"vellgard", "-c", "a.yml", "-c", "b.yml", "--help"}, fails_with(kTwice)},
        // A value that is not UTF-8 is named, its invalid bytes (and control characters) escaped.
        {{"vellgard", "-c", "\xff.yml"},
         fails_with("invalid value '\\xFF.yml' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "-c\xff"}, fails_with("invalid value '\\xFF' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "-c=\xff"}, fails_with("invalid value '\\xFF' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "--config-file=\xff"},
         fails_with("invalid value '\\xFF' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "--config-file", "\xff"},
         fails_with("invalid value '\\xFF' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "--config-file=\xc3("},
         fails_with("invalid value '\\xC3(' for '--config-file <CONFIG_FILE>': not valid UTF-8")},
        {{"vellgard", "-c", "\xe2\x82\xac\\\n\x1b[1m\xe2\x82"},
         fails_with("invalid value '\xe2\x82\xac\\\\\\x0A\\x1B[1m\\xE2\\x82' for '--config-file <CONFIG_FILE>': "
                    "not valid UTF-8")},
        {{"vellgard", "\xff"}, fails_with("unexpected argument '\xEF\xBF\xBD' found")},
        {{"vellgard", "-\xe2\x82"}, fails_with("unexpected argument '-\xEF\xBF\xBD' found")},
        {{"vellgard", "--help=yes"}, fails_with("unexpected value 'yes' for '--help' found; no more were expected")},
        // A long option close to a known one is suggested, and the usage line shows it.
        {{"vellgard", "--config"},
         "error: unexpected argument '--config' found\n\n"
         "  tip: a similar argument exists: '--config-file'\n\n"
         "Usage: vellgard --config-file <CONFIG_FILE>\n\n"
         "For more information, try '--help'.\n"},
        {{"vellgard", "--hlep"},
         "error: unexpected argument '--hlep' found\n\n"
         "  tip: a similar argument exists: '--help'\n\n"
         "Usage: vellgard --help\n\n"
         "For more information, try '--help'.\n"},
        {{"vellgard", "-c", "a.yml", "--verison"},
         "error: unexpected argument '--verison' found\n\n"
         "  tip: a similar argument exists: '--version'\n\n"
         "Usage: vellgard --config-file <CONFIG_FILE> --version\n\n"
         "For more information, try '--help'.\n"},
    };
    for (const auto& c : cases) {
        std::string line;
        // Many rows expect the same error text, so the joined arguments are what identifies a
        // failing row.
        for (auto a : c.args) line += std::string(a) + " ";
        SCOPED_TRACE(line);
        const auto outcome = parse_opts(c.args);
        EXPECT_FALSE(outcome.opts);
        EXPECT_EQ(outcome.out_text, "");
        EXPECT_EQ(outcome.err_text, c.err);
        EXPECT_EQ(outcome.exit_code, 2);
    }
}

}  // namespace
}  // namespace vellgard
