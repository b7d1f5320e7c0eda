// The NATS settings read from the environment.
#include <string>

#include <gtest/gtest.h>

#include "nats/settings.hpp"

namespace vellgard {
namespace {

constexpr const char* kDefault = "nats://localhost:4222";

// Runs the reader on a map instead of the process environment, so that each case states all the
// variables it depends on and leaves nothing behind for the next. The result holds either the
// settings or the error, and callers must check which before taking one out.
std::variant<NatsSettings, StartupError> read(const std::map<std::string, std::string>& vars) {
    return read_nats_settings(
        [&vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            // A variable set to the empty string is reported as not set. The case with NATS_USER
            // "t0ken" and an empty NATS_PASSWORD rests on this: it ends as a token, just as if the
            // password were absent.
            if (it == vars.end() || it->second.empty()) return std::nullopt;
            return it->second;
        },
        kDefault);
}

// Flattens a refusal into one line, the text and then each cause after " | ", so that a table can
// compare it whole. Accepted settings give "(accepted)" instead of an exception, which makes a
// wrongly accepted case fail as an ordinary text mismatch.
std::string error_of(const std::variant<NatsSettings, StartupError>& result) {
    const auto* error = std::get_if<StartupError>(&result);
    if (error == nullptr) return "(accepted)";
    std::string text = error->text;
    for (const auto& cause : error->causes) text += " | " + cause;
    return text;
}


TEST(NatsSettings, NothingSetKeepsTheBuiltInAddressAlone) {
    const auto result = read({});
    ASSERT_TRUE(std::holds_alternative<NatsSettings>(result));
    const auto& s = std::get<NatsSettings>(result);
    EXPECT_EQ(s.servers, std::vector<std::string>{kDefault});
    EXPECT_EQ(s.shown, kDefault);
    EXPECT_FALSE(s.secure);
    EXPECT_TRUE(s.user.empty() && s.password.empty() && s.token.empty() && s.creds_file.empty() &&
                s.nkey_file.empty() && s.ca_file.empty() && s.cert_file.empty() && s.key_file.empty());
}

TEST(NatsSettings, AcceptedCombinations) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::vector<std::string> servers;
        std::string shown;
        // Expected true once one entry of the list has the tls scheme, in either letter case, or
        // when a CA or a certificate with its key is given. A creds or nkey file alone leaves it
        // false.
        bool secure;
        // Only what NATS_USER and NATS_PASSWORD give: a user without a password is expected as the
        // token, with `user` left empty. Credentials inside a URL stay in their entry of
        // `servers`, and these three remain empty.
        std::string user, password, token;
    };
    const Case cases[] = {
        {{{"NATS_URL", "nats://10.0.0.1:4222"}}, {"nats://10.0.0.1:4222"}, "nats://10.0.0.1:4222", false, "", "", ""},
        {{{"NATS_URL", "nats://a:4222, nats://b:4223 ,tls://c"}},
         {"nats://a:4222", "nats://b:4223", "tls://c"},
         "nats://a:4222, nats://b:4223, tls://c",
         true, "", "", ""},
        {{{"NATS_URL", "TLS://[::1]:4222/"}}, {"TLS://[::1]:4222/"}, "TLS://[::1]:4222/", true, "", "", ""},
        {{{"NATS_URL", "localhost:4222"}}, {"localhost:4222"}, "localhost:4222", false, "", "", ""},
        {{{"NATS_URL", "nats://svc:p4ss@h:4222,nats://t0ken@h2"}},
         {"nats://svc:p4ss@h:4222", "nats://t0ken@h2"},
         "nats://svc:********@h:4222, nats://********@h2",
         false, "", "", ""},
        {{{"NATS_USER", "svc"}, {"NATS_PASSWORD", "p4ss"}}, {kDefault}, kDefault, false, "svc", "p4ss", ""},
        {{{"NATS_USER", "t0ken"}}, {kDefault}, kDefault, false, "", "", "t0ken"},
        {{{"NATS_USER", "t0ken"}, {"NATS_PASSWORD", ""}}, {kDefault}, kDefault, false, "", "", "t0ken"},
        {{{"NATS_CA", "/ca.pem"}}, {kDefault}, kDefault, true, "", "", ""},
        {{{"NATS_CERT", "/c.pem"}, {"NATS_KEY", "/k.pem"}}, {kDefault}, kDefault, true, "", "", ""},
        {{{"NATS_CREDS", "/u.creds"}}, {kDefault}, kDefault, false, "", "", ""},
        {{{"NATS_NKEY", "/u.nk"}}, {kDefault}, kDefault, false, "", "", ""},
    };
    for (const auto& c : cases) {
        const auto result = read(c.vars);
        // Must stop the test here, since taking the settings out of a refused result would throw;
        // the message then carries the refusal.
        ASSERT_TRUE(std::holds_alternative<NatsSettings>(result)) << error_of(result);
        const auto& s = std::get<NatsSettings>(result);
        EXPECT_EQ(s.servers, c.servers) << c.shown;
        EXPECT_EQ(s.shown, c.shown);
        EXPECT_EQ(s.secure, c.secure) << c.shown;
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.token, c.token);
    }
    // A creds file goes together with a CA and a client certificate. Each path differs, so a
    // mix-up between two fields would show.
    const auto files = std::get<NatsSettings>(
        read({{"NATS_CREDS", "/u.creds"}, {"NATS_CA", "/ca.pem"}, {"NATS_CERT", "/c.pem"}, {"NATS_KEY", "/k.pem"}}));
    EXPECT_EQ(files.creds_file, "/u.creds");
    EXPECT_EQ(files.ca_file, "/ca.pem");
    EXPECT_EQ(files.cert_file, "/c.pem");
    EXPECT_EQ(files.key_file, "/k.pem");
}

TEST(NatsSettings, FaultsNameTheVariableAndHideSecrets) {
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{"NATS_PASSWORD", "p4ss"}}, "NATS_PASSWORD is set but NATS_USER is not"},
        {{{"NATS_CERT", "/c.pem"}}, "NATS_CERT is set but NATS_KEY is not"},
        {{{"NATS_KEY", "/k.pem"}}, "NATS_KEY is set but NATS_CERT is not"},
        {{{"NATS_CREDS", "/u.creds"}, {"NATS_NKEY", "/u.nk"}}, "NATS_CREDS and NATS_NKEY cannot both be set"},
        {{{"NATS_URL", "http://h:4222"}}, "invalid NATS_URL http://h:4222 | the scheme must be nats:// or tls://"},
        {{{"NATS_URL", "://h"}}, "invalid NATS_URL ://h | the scheme must be nats:// or tls://"},
        {{{"NATS_URL", "nats://"}}, "invalid NATS_URL nats:// | no host"},
        {{{"NATS_URL", "nats://h:"}}, "invalid NATS_URL nats://h: | no port after ':'"},
        {{{"NATS_URL", "nats://h:0"}}, "invalid NATS_URL nats://h:0 | port out of range"},
        {{{"NATS_URL", "nats://h:65536"}}, "invalid NATS_URL nats://h:65536 | port out of range"},
        {{{"NATS_URL", "nats://h:42x"}}, "invalid NATS_URL nats://h:42x | the port must be a number"},
        {{{"NATS_URL", "nats://h:1:2"}}, "invalid NATS_URL nats://h:1:2 | more than one ':' after the host"},
        {{{"NATS_URL", "nats://h/x"}}, "invalid NATS_URL nats://h | a server URL has no path"},
        {{{"NATS_URL", "nats://h st"}}, "invalid NATS_URL nats://h st | invalid character in the host"},
        {{{"NATS_URL", "nats://[::1"}}, "invalid NATS_URL nats://[::1 | unclosed '[' in the host"},
        {{{"NATS_URL", "nats://[1:2:3]:4222"}}, "invalid NATS_URL nats://[1:2:3]:4222 | invalid IPv6 address"},
        {{{"NATS_URL", "nats://@h"}}, "invalid NATS_URL nats://********@h | empty user information before '@'"},
        {{{"NATS_URL", "nats://a,,nats://b"}}, "invalid NATS_URL | an empty entry in the list"},
        {{{"NATS_URL", "nats://a,"}}, "invalid NATS_URL | an empty entry in the list"},
        {{{"NATS_URL", "nats://u:s3cret@h:99999"}}, "invalid NATS_URL nats://u:********@h:99999 | port out of range"},
        {{{"NATS_URL", "nats://s3cret@h/p"}}, "invalid NATS_URL nats://********@h | a server URL has no path"},
    };
    for (const auto& [vars, expected] : cases) EXPECT_EQ(error_of(read(vars)), expected);
}

// Passwords and tokens that hold the characters URLs and lists are cut at: each entry keeps its
// own credentials, and neither the list shown nor a refusal holds any piece of them.
TEST(NatsSettings, OddPasswordsStayWholeAndHidden) {
    // as a token, a secret with ':' is a user name and a password; the name is shown when plain
    const std::pair<std::string, std::string> secrets[] = {
        {"pa/ssword", "********"}, {"pa,ss", "********"},   {"p@ss@", "********"},
        {"p:a:ss", "p:********"},  {"pa#ss", "********"},   {"pa?ss", "********"},
        {"pa%2Fss", "********"},   {"pa ss", "********"},   {"/,@:#?% x", "********"},
    };
    for (const auto& [secret, token_shown] : secrets) {
        // Each secret stands once as a password and once as a bare token, with a further entry
        // after it. With "pa,ss" the text has four commas, but only the two between entries may
        // split it, giving three servers.
        const std::string list = "nats://svc:" + secret + "@h1:4222, nats://" + secret + "@h2,tls://h3";
        const auto result = read({{"NATS_URL", list}});
        ASSERT_TRUE(std::holds_alternative<NatsSettings>(result)) << secret << ": " << error_of(result);
        const auto& s = std::get<NatsSettings>(result);
        EXPECT_EQ(s.servers, (std::vector<std::string>{"nats://svc:" + secret + "@h1:4222", "nats://" + secret + "@h2",
                                                       "tls://h3"}))
            << secret;
        EXPECT_EQ(s.shown, "nats://svc:********@h1:4222, nats://" + token_shown + "@h2, tls://h3") << secret;

        // Each URL has a fault after its credentials: a port out of range with a path, a path with
        // a query, and a second ':' in the second entry of a list.
        for (const std::string& refused : {"nats://svc:" + secret + "@h:99999/x", "nats://" + secret + "@h/x?y",
                                           "nats://h, nats://svc:" + secret + "@h:1:2"}) {
            const std::string error = error_of(read({{"NATS_URL", refused}}));
            // Also proves that the URL was refused: "(accepted)" would pass both searches below
            // without showing anything.
            EXPECT_TRUE(error.starts_with("invalid NATS_URL nats://")) << error;
            // Looks for the part after the first ':', because a plain name before it may be shown:
            // for "p:a:ss" that is "a:ss". Without a ':', `find` gives npos, and adding 1 wraps to
            // 0, so the whole secret is searched for.
            EXPECT_EQ(error.find(secret.substr(secret.find(':') + 1)), std::string::npos) << error;
            EXPECT_EQ(error.find("/x"), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace vellgard
