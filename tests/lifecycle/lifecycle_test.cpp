// The settings of the draining stop and the reload, and what a reload loads.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "main/lifecycle.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;

// Builds environments from maps and checks what the lifecycle settings and a reload make of them.
// The first tests pass such an environment to read_lifecycle_settings and look at which
// alternative of the result is held, settings or StartupError. The ReloadFile tests also write a
// configuration file, which load_request_settings reads together with the environment. The
// returned function owns its map, so it may outlive the caller's variables, and it reports an
// empty value as unset.
Environment environment(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
}

TEST(LifecycleSettings, NoneSetLeavesTheSignalsAlone) {
    // Unset, empty and an explicit "0" must all come out the same.
    for (const auto& vars : {std::map<std::string, std::string>{},
                             {{kShutdownGraceVariable, ""}, {kReloadOnHupVariable, ""}},
                             {{kReloadOnHupVariable, "0"}}}) {
        const auto read = read_lifecycle_settings(environment(vars));
        ASSERT_TRUE(std::holds_alternative<LifecycleSettings>(read));
        EXPECT_FALSE(std::get<LifecycleSettings>(read).any());
    }
}

TEST(LifecycleSettings, Grace) {
    struct Case {
        const char* text;
        std::chrono::milliseconds span;
    };
    // Both ends of the range are allowed: PT0S, and a full day written as P1D or as PT23H59M60S
    // (82800 + 3540 + 60 = 86400 seconds).
    for (const Case& c : {Case{"PT10S", 10s}, Case{"PT0.25S", 250ms}, Case{"PT0S", 0ms}, Case{"PT1M30S", 90s},
                          Case{"P1D", 24h}, Case{"PT23H59M60S", 24h}}) {
        SCOPED_TRACE(c.text);
        const auto read = read_lifecycle_settings(environment({{kShutdownGraceVariable, c.text}}));
        ASSERT_TRUE(std::holds_alternative<LifecycleSettings>(read));
        const auto& settings = std::get<LifecycleSettings>(read);
        // The optional must be set even for PT0S, since a grace of zero is not the same as no
        // grace. Stopping here also keeps the next line from dereferencing an empty optional.
        ASSERT_TRUE(settings.shutdown_grace);
        EXPECT_EQ(*settings.shutdown_grace, c.span);
        // The text is kept as it was written, not rebuilt from the span: PT1M30S stays so although
        // the span is 90s.
        EXPECT_EQ(settings.shutdown_grace_text, c.text);
        EXPECT_FALSE(settings.reload_on_hup);
    }
}

TEST(LifecycleSettings, BadValues) {
    // The cause for a duration that parses but cannot be used, whether out of range or with years
    // or months, which have no fixed length.
    const std::string beyond = "expected from 0 seconds to 1 day, without years or months";
    struct Case {
        const char* name;
        const char* value;
        std::string text;
        std::vector<std::string> causes;
    };
    // Two kinds of bad duration: "10" and "-PT1S" fail in the parser at position 0, while "PT-1S"
    // parses and is then refused as below zero. P1DT1S is one second past the upper bound. The
    // reload switch has its whole message in the text and no causes.
    const Case cases[] = {
        {kShutdownGraceVariable, "10", "invalid VELLGARD_SHUTDOWN_GRACE \"10\"", {"Parse error: Tag in \"10\" at position 0"}},
        {kShutdownGraceVariable, "P1M", "invalid VELLGARD_SHUTDOWN_GRACE \"P1M\"", {beyond}},
        {kShutdownGraceVariable, "P1Y", "invalid VELLGARD_SHUTDOWN_GRACE \"P1Y\"", {beyond}},
        {kShutdownGraceVariable, "P1DT1S", "invalid VELLGARD_SHUTDOWN_GRACE \"P1DT1S\"", {beyond}},
        {kShutdownGraceVariable, "PT100000000000000000000S", "invalid VELLGARD_SHUTDOWN_GRACE \"PT100000000000000000000S\"", {beyond}},
        {kShutdownGraceVariable, "-PT1S", "invalid VELLGARD_SHUTDOWN_GRACE \"-PT1S\"", {"Parse error: Tag in \"-PT1S\" at position 0"}},
        {kShutdownGraceVariable, "PT-1S", "invalid VELLGARD_SHUTDOWN_GRACE \"PT-1S\"", {beyond}},
        {kReloadOnHupVariable, "yes", "VELLGARD_RELOAD_ON_HUP must be 0 or 1", {}},
        {kReloadOnHupVariable, " 1", "VELLGARD_RELOAD_ON_HUP must be 0 or 1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        const auto read = read_lifecycle_settings(environment({{c.name, c.value}}));
        ASSERT_TRUE(std::holds_alternative<StartupError>(read));
        EXPECT_EQ(std::get<StartupError>(read).text, c.text);
        EXPECT_EQ(std::get<StartupError>(read).causes, c.causes);
    }
}

TEST(LifecycleSettings, Reload) {
    const auto read = read_lifecycle_settings(environment({{kReloadOnHupVariable, "1"}}));
    ASSERT_TRUE(std::holds_alternative<LifecycleSettings>(read));
    EXPECT_TRUE(std::get<LifecycleSettings>(read).reload_on_hup);
    // The two settings are independent: turning the reload on brings no grace with it.
    EXPECT_FALSE(std::get<LifecycleSettings>(read).shutdown_grace);
}

// Holds one file path for the tests that load from disk. A test calls write and then load, and may
// repeat the pair, because load goes through load_request_settings anew with the environment given
// to that call.
class ReloadFile : public ::testing::Test {
protected:
    // Runs even when a fatal assertion ends the test early, so the file is not left behind. If the
    // test removed the file itself, the failed removal is ignored.
    void TearDown() override { std::remove(path_.c_str()); }
    // Opening truncates, so a second write replaces the text. The temporary stream is closed at
    // the end of the statement, so a load that follows sees all of it.
    void write(const std::string& text) { std::ofstream(path_) << text; }
    std::variant<RequestSettings, std::string> load(std::map<std::string, std::string> vars = {}) {
        return load_request_settings(path_, environment(std::move(vars)));
    }

    const std::string path_ = testing::TempDir() + "lifecycle_reload.yml";
};

TEST_F(ReloadFile, TakesTheAuthSectionAndTheTokenSettings) {
    write("auth:\n  idle_timeout: PT5M\n  absolute_timeout: PT1H\n  vexor_psk: new\n");
    const auto loaded = load({{"VELLGARD_TOKEN_ISSUER", "https://auth.example"}});
    // The streamed std::get runs only when the assertion fails; on success it would throw, as the
    // variant then holds the settings.
    ASSERT_TRUE(std::holds_alternative<RequestSettings>(loaded)) << std::get<std::string>(loaded);
    const auto& settings = std::get<RequestSettings>(loaded);
    EXPECT_EQ(settings.auth.vexor_psk, "new");
    // The duration keeps its parts: PT5M is 5 in the minute field, not 300 seconds.
    EXPECT_EQ(settings.auth.idle_timeout.minute, 5.0f);
    EXPECT_EQ(settings.tokens.issuer, "https://auth.example");
}

TEST_F(ReloadFile, ReportsWhatStartUpWouldReport) {
    write("auth:\n  idle_timeout: PT5M\n  absolute_timeout: PT1H\n  vexor_psk: ''\n");
    EXPECT_EQ(std::get<std::string>(load()), "auth.vexor_psk is empty");
    // The file is now acceptable, so the error that follows can only come from the environment's
    // key path.
    write("auth:\n  idle_timeout: PT5M\n  absolute_timeout: PT1H\n  vexor_psk: k\n");
    EXPECT_EQ(std::get<std::string>(load({{"VELLGARD_SIGNING_KEYS", "/nonexistent/k.pem"}})),
              "cannot read VELLGARD_SIGNING_KEYS file /nonexistent/k.pem: No such file or directory (os error 2)");
    std::remove(path_.c_str());
    // Only the system's part of the message is looked for; the words around it may change without
    // breaking the test.
    EXPECT_NE(std::get<std::string>(load()).find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace vellgard
