// The NATS settings read from the environment, URL masking, NKey public keys and the thinning
// of permission reports (their redaction is log_redaction's, tested with it).
#include <map>

#include <gtest/gtest.h>

#include "session_store/nats_settings.hpp"
#include "session_store/permission_log.hpp"

namespace vellgard {
namespace {

// Settings, masking, key derivation and report thinning are all checked in memory. A map takes the
// place of the environment: read passes it to read_nats_settings as a lookup function and gets
// back either NatsSettings or a StartupError, which error_of flattens into one line for the
// tables. PermissionLog is given its time points by the caller, so intervals pass without waiting.
constexpr const char* kDefault = "nats://localhost:4222";

// The lookup reports an empty variable as unset, which is why an empty NATS_PASSWORD beside
// NATS_USER still gives a token below. The lambda refers to vars and must not be used after this
// call.
std::variant<NatsSettings, StartupError> read(const std::map<std::string, std::string>& vars) {
    return read_nats_settings(
        [&vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end() || it->second.empty()) return std::nullopt;
            return it->second;
        },
        kDefault);
}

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
    // An empty string means "not set" for each of these fields, so the built-in address must bring
    // no credentials or files with it.
    EXPECT_TRUE(s.user.empty() && s.password.empty() && s.token.empty() && s.creds_file.empty() &&
                s.nkey_file.empty() && s.ca_file.empty() && s.cert_file.empty() && s.key_file.empty());
}

TEST(NatsSettings, AcceptedCombinations) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::vector<std::string> servers;
        // What may be displayed: the entries joined by ", " with their secrets masked. servers
        // keeps the same URLs with the credentials intact, because they are needed to connect.
        std::string shown;
        bool secure;
        // Filled from NATS_USER and NATS_PASSWORD alone; credentials inside a URL stay in the URL.
        // A user without a password is taken as a token, so "t0ken" moves to token and leaves user
        // empty.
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
        // Fatal on purpose: std::get on the next line would throw for a StartupError, and the
        // message here says which fault was reported.
        ASSERT_TRUE(std::holds_alternative<NatsSettings>(result)) << error_of(result);
        const auto& s = std::get<NatsSettings>(result);
        EXPECT_EQ(s.servers, c.servers) << c.shown;
        EXPECT_EQ(s.shown, c.shown);
        EXPECT_EQ(s.secure, c.secure) << c.shown;
        EXPECT_EQ(s.user, c.user);
        EXPECT_EQ(s.password, c.password);
        EXPECT_EQ(s.token, c.token);
    }
    // A credentials file may be combined with all the TLS files, as they answer different
    // questions: who the client is and how the connection is protected.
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
        {{{"NATS_URL", "nats://h/x"}}, "invalid NATS_URL nats://h/x | a server URL has no path"},
        {{{"NATS_URL", "nats://h st"}}, "invalid NATS_URL nats://h st | invalid character in the host"},
        {{{"NATS_URL", "nats://[::1"}}, "invalid NATS_URL nats://[::1 | unclosed '[' in the host"},
        {{{"NATS_URL", "nats://@h"}}, "invalid NATS_URL nats://********@h | empty user information before '@'"},
        {{{"NATS_URL", "nats://a,,nats://b"}}, "invalid NATS_URL | an empty entry in the list"},
        {{{"NATS_URL", "nats://a,"}}, "invalid NATS_URL | an empty entry in the list"},
        {{{"NATS_URL", "nats://u:s3cret@h:99999"}}, "invalid NATS_URL nats://u:********@h:99999 | port out of range"},
        {{{"NATS_URL", "nats://s3cret@h/p"}}, "invalid NATS_URL nats://********@h/p | a server URL has no path"},
    };
    for (const auto& [vars, expected] : cases) EXPECT_EQ(error_of(read(vars)), expected);
}

TEST(NatsSettings, RedactUrl) {
    // With a colon before the '@', the user name stays and the password is hidden; without one,
    // the whole part is a token and is hidden. The mask is eight stars for any length, so it does
    // not give the length away. An '@' after the first '/' of the path belongs to no credentials,
    // and a missing scheme changes nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"nats://h:4222", "nats://h:4222"},
        {"nats://user:pass@h:4222", "nats://user:********@h:4222"},
        {"tls://token@h", "tls://********@h"},
        {"user:p@ss@h:4222", "user:********@h:4222"},  // the last '@' ends the credentials
        {"nats://u:p@h/", "nats://u:********@h/"},
        {"nats://h/a@b", "nats://h/a@b"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(redact_url(url), expected) << url;
}

// The accepted pair ties the derivation to a known result. Each refusal is an empty optional and
// not an exception, so a caller can tell a bad seed from a usable one by the result alone.
TEST(NatsSettings, NKeyPublicKeyOfUserSeeds) {
    // A pair made with the NATS project's nkeys library.
    EXPECT_EQ(nkey_public_key("SUAPBHRASN6DDOETYRZGNK6UEHTJXYCRPYKQNKVFNPYNCDDEJ4LNFVRU5E"),
              "UBJZD4OOYFY7W3LQMUPBUR4BWUREZ2TOZDS3PGYJBZ3GNG3PYO7IZKV4");
    // One character changed: the checksum fails.
    EXPECT_EQ(nkey_public_key("SUAPBHRASN6DDOETYRZGNK6UEHTJXYCRPYKQNKVFNPYNCDDEJ4LNFVRV5E"), std::nullopt);
    // An account seed is not a user's.
    EXPECT_EQ(nkey_public_key("SAAJVAVXAJX654VTUGQWHBQALYXAH4VNUJMJEXWEJH5YZ3CPA66DQPGHDQ"), std::nullopt);
    // This is the public key from the pair above: well formed, but no seed, so nothing can be
    // derived from it.
    EXPECT_EQ(nkey_public_key("UBJZD4OOYFY7W3LQMUPBUR4BWUREZ2TOZDS3PGYJBZ3GNG3PYO7IZKV4"), std::nullopt);
    // Too short to hold a key, though the prefix is right. The next one also contains a character
    // outside the base32 alphabet.
    EXPECT_EQ(nkey_public_key("SU"), std::nullopt);
    EXPECT_EQ(nkey_public_key("su!"), std::nullopt);
}

// The redacted text is the pattern, so reports about different sessions of one bucket share a line
// and an interval. Other texts, such as the inbox one, pass unchanged and have an interval of
// their own.
TEST(PermissionLog, OneLinePerPatternAndInterval) {
    PermissionLog log;
    const auto t0 = PermissionLog::Clock::time_point{} + std::chrono::hours(1);
    const std::string a1 = "Permissions Violation for Publish to \"$KV.sessions.one\"";
    const std::string a2 = "Permissions Violation for Publish to \"$KV.sessions.two\"";
    const std::string b = "Permissions Violation for Subscription to \"_INBOX.x.*\"";
    EXPECT_EQ(log.admit(a1, t0), "Permissions Violation for Publish to \"$KV.sessions.*\"");
    EXPECT_EQ(log.admit(a2, t0 + std::chrono::seconds(1)), std::nullopt);  // same pattern, other session
    EXPECT_EQ(log.admit(b, t0 + std::chrono::seconds(2)), b);
    // One millisecond before the interval ends the report is still held back. Reports that are
    // held back do not extend the interval, or the next line would not come through.
    EXPECT_EQ(log.admit(a1, t0 + PermissionLog::kInterval - std::chrono::milliseconds(1)), std::nullopt);
    // The interval ends exactly at kInterval. The count of 2 covers the reports at one second and
    // at one millisecond before the end; the one printed now is not included.
    EXPECT_EQ(log.admit(a2, t0 + PermissionLog::kInterval),
              "Permissions Violation for Publish to \"$KV.sessions.*\" (2 more not reported)");
    // The count started again from zero with the last printed line and nothing was held back
    // since, so there is no suffix.
    EXPECT_EQ(log.admit(a2, t0 + 2 * PermissionLog::kInterval), "Permissions Violation for Publish to \"$KV.sessions.*\"");
}

TEST(PermissionLog, BoundedNumberOfPatterns) {
    PermissionLog log;
    const auto t0 = PermissionLog::Clock::time_point{} + std::chrono::hours(1);
    // The "<=" is deliberate: it feeds kMaxPatterns + 1 different patterns, one more than the log
    // keeps. The rising times make "subject 0" clearly the oldest, and each pattern is new, so
    // each is reported.
    for (std::size_t i = 0; i <= PermissionLog::kMaxPatterns; ++i) {
        EXPECT_TRUE(log.admit("subject " + std::to_string(i), t0 + std::chrono::milliseconds(i)));
    }
    // The oldest pattern was forgotten, so it is reported again; a recent one is not.
    EXPECT_TRUE(log.admit("subject 0", t0 + std::chrono::seconds(1)));
    // Taking "subject 0" back needs room again, so the pattern checked here lies some way from the
    // oldest end. This relies on kMaxPatterns being at least 10 and on kInterval being longer than
    // a second.
    EXPECT_FALSE(log.admit("subject 10", t0 + std::chrono::seconds(1)));
}

}  // namespace
}  // namespace vellgard
