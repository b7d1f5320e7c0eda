#include <map>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "key_material.hpp"
#include "main/jwks_route.hpp"
#include "main/token.hpp"
#include "signing/token_cache.hpp"

namespace vellgard {
namespace {

using namespace testing;

constexpr Instant kNow{1714557600, 500'000'000};
constexpr const char* kClaims = R"({"sub":"alice","real_user":null,"exp":1714557610,"iat":1714557600)";

struct Parts {
    std::string header, payload, input, signature;
};

Parts parts(const std::string& token) {
    const std::size_t first = token.find('.');
    const std::size_t last = token.rfind('.');
    return {base64url_decode(token.substr(0, first)), base64url_decode(token.substr(first + 1, last - first - 1)),
            token.substr(0, last), token.substr(last + 1)};
}

Auth key_auth(std::string key = "k") {
    Auth auth;
    auth.vexor_psk = std::move(key);
    return auth;
}

// The settings under a fake environment.
std::variant<TokenSettings, StartupError> settings_for(std::map<std::string, std::string> vars,
                                                       const Auth& auth = key_auth()) {
    return read_token_settings(auth, [&vars](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end() || it->second.empty()) return std::nullopt;
        return it->second;
    });
}

TokenSettings settings(std::map<std::string, std::string> vars) {
    auto read = settings_for(std::move(vars));
    if (auto* error = std::get_if<StartupError>(&read)) ADD_FAILURE() << error->text;
    return std::get<TokenSettings>(std::move(read));
}

class KeyFiles : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        file("ed.pem", private_pem(ed.get()));
        file("ec.pem", private_pem(ec.get()));
    }
    PkeyPtr ed = generate("ED25519");
    PkeyPtr ec = generate("EC", "P-256");
};

TEST(TokenSettingsRead, BadValuesEndStartUpWithTheirReport) {
    const struct {
        std::map<std::string, std::string> vars;
        std::string key;
        std::string text;
    } cases[] = {
        {{}, "", "auth.vexor_psk is empty"},
        {{{"VELLGARD_TOKEN_AUDIENCE", "forwarded-host"}}, "", "auth.vexor_psk is empty"},
        {{{"VELLGARD_SIGNING_KEYS", "/nonexistent/k.pem"}}, "k",
         "cannot read VELLGARD_SIGNING_KEYS file /nonexistent/k.pem"},
        {{{"VELLGARD_SIGNING_KEYS", ","}}, "k", "invalid VELLGARD_SIGNING_KEYS"},
        {{{"VELLGARD_TOKEN_ISSUER", "https://auth.example\n"}}, "k", "VELLGARD_TOKEN_ISSUER must be printable ASCII text"},
        {{{"VELLGARD_TOKEN_ISSUER", "caf\xc3\xa9"}}, "k", "VELLGARD_TOKEN_ISSUER must be printable ASCII text"},
        {{{"VELLGARD_TOKEN_AUDIENCE", "host"}}, "k", "VELLGARD_TOKEN_AUDIENCE must be forwarded-host"},
        {{{"VELLGARD_TOKEN_AUDIENCE", "Forwarded-Host"}}, "k", "VELLGARD_TOKEN_AUDIENCE must be forwarded-host"},
    };
    for (const auto& c : cases) {
        const auto read = settings_for(c.vars, key_auth(c.key));
        ASSERT_TRUE(std::holds_alternative<StartupError>(read)) << c.text;
        EXPECT_EQ(std::get<StartupError>(read).text, c.text);
    }
    // A one-byte key is taken, and so are unset and empty variables.
    const auto taken = settings_for({{"VELLGARD_SIGNING_KEYS", ""}, {"VELLGARD_TOKEN_ISSUER", ""}}, key_auth("x"));
    ASSERT_TRUE(std::holds_alternative<TokenSettings>(taken));
    EXPECT_TRUE(std::get<TokenSettings>(taken).keys.empty());
    EXPECT_FALSE(std::get<TokenSettings>(taken).issuer);
}

TEST(TokenSettingsRead, WithoutVariablesTheTokenIsTheSpecifiedOne) {
    const FixedClock clock(kNow);
    const TokenSettings none = settings({});
    EXPECT_EQ(issue_token("alice", key_auth(), none, std::nullopt, clock), issue_token("alice", key_auth(), clock));
    EXPECT_EQ(jwks_answer(none, true, false).status, 404u);
}

TEST_F(KeyFiles, EachAlgorithmSignsWithItsKidAndVerifiesUnderItsKeyOnly) {
    const FixedClock clock(kNow);
    for (const bool es256 : {false, true}) {
        SCOPED_TRACE(es256 ? "ES256" : "EdDSA");
        const TokenSettings s = settings({{"VELLGARD_SIGNING_KEYS", dir + (es256 ? "/ec.pem" : "/ed.pem")}});
        const auto token = issue_token("alice", key_auth(), s, std::nullopt, clock);
        ASSERT_TRUE(token);
        const Parts p = parts(*token);
        EXPECT_EQ(p.header, std::string(R"({"typ":"JWT","alg":")") + (es256 ? "ES256" : "EdDSA") + R"(","kid":")" +
                                s.keys.front().kid + "\"}");
        EXPECT_EQ(p.payload, std::string(kClaims) + "}");
        EXPECT_TRUE(verify_jws(es256 ? ec.get() : ed.get(), es256, p.input, p.signature));
        EXPECT_FALSE(verify_jws(generate(es256 ? "EC" : "ED25519", es256 ? "P-256" : nullptr).get(), es256, p.input,
                                p.signature));
        EXPECT_EQ(s.jwks, "{\"keys\":[" + s.keys.front().jwk + "]}");
    }
}

TEST_F(KeyFiles, TheFirstKeySignsAndAllArePublished) {
    const FixedClock clock(kNow);
    const TokenSettings s = settings({{"VELLGARD_SIGNING_KEYS", dir + "/ec.pem," + dir + "/ed.pem"}});
    ASSERT_EQ(s.keys.size(), 2u);
    const Parts p = parts(*issue_token("alice", key_auth(), s, std::nullopt, clock));
    EXPECT_NE(p.header.find("\"kid\":\"" + s.keys[0].kid + "\""), std::string::npos);
    EXPECT_TRUE(verify_jws(ec.get(), true, p.input, p.signature));
    EXPECT_EQ(s.jwks, "{\"keys\":[" + s.keys[0].jwk + "," + s.keys[1].jwk + "]}");
    const JwksAnswer get = jwks_answer(s, true, false);
    EXPECT_EQ(get.status, 200u);
    EXPECT_EQ(get.body, s.jwks);
    EXPECT_EQ(jwks_answer(s, false, true).status, 200u);
    EXPECT_EQ(jwks_answer(s, false, false).status, 405u);
}

TEST_F(KeyFiles, IssuerAndAudienceFollowTheFourClaimsWithEveryAlgorithm) {
    const FixedClock clock(kNow);
    const std::string issuer = R"(https://auth.example/"x")";
    for (const std::string& keys : {std::string(), dir + "/ed.pem", dir + "/ec.pem"}) {
        SCOPED_TRACE(keys);
        const TokenSettings s = settings({{"VELLGARD_SIGNING_KEYS", keys},
                                          {"VELLGARD_TOKEN_ISSUER", issuer},
                                          {"VELLGARD_TOKEN_AUDIENCE", "forwarded-host"}});
        const std::string_view host[] = {" app.example:8443 "};
        const RequestAudience audience = request_audience(s, host);
        ASSERT_FALSE(audience.refused);
        const Parts p = parts(*issue_token("alice", key_auth(), s, audience.value, clock));
        EXPECT_EQ(p.payload, std::string(kClaims) + R"(,"iss":"https://auth.example/\"x\"","aud":"app.example:8443"})");
        const Parts no_aud = parts(*issue_token("alice", key_auth(), s, std::nullopt, clock));
        EXPECT_EQ(no_aud.payload, std::string(kClaims) + R"(,"iss":"https://auth.example/\"x\""})");
    }
    // HS256 still signs under the configured key.
    const TokenSettings hs = settings({{"VELLGARD_TOKEN_ISSUER", "i"}});
    const Parts p = parts(*issue_token("alice", key_auth("secret"), hs, std::nullopt, clock));
    unsigned char mac[32];
    unsigned size = 0;
    HMAC(EVP_sha256(), "secret", 6, reinterpret_cast<const unsigned char*>(p.input.data()), p.input.size(), mac, &size);
    EXPECT_EQ(base64url_decode(p.signature), std::string(reinterpret_cast<char*>(mac), size));
}

TEST(RequestAudience, OnlyOneUsableHostField) {
    const TokenSettings off = settings({});
    const TokenSettings on = settings({{"VELLGARD_TOKEN_AUDIENCE", "forwarded-host"}});
    const std::string_view any[] = {"whatever, at all"};
    // 253 characters: three labels of 63, one of 61, and the dots.
    const std::string label(63, 'a');
    const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
    const std::string too_long = longest + "b";
    const std::string longest_port = longest + ":65535";
    const std::string long_label = std::string(64, 'a') + ".example";
    EXPECT_FALSE(request_audience(off, {}).refused);
    EXPECT_FALSE(request_audience(off, any).refused);
    EXPECT_FALSE(request_audience(off, any).value);

    const struct {
        std::vector<std::string_view> fields;
        std::optional<std::string> aud;  // nullopt: refused
    } cases[] = {
        {{}, std::nullopt},
        {{""}, std::nullopt},
        {{" \t"}, std::nullopt},
        {{"a.example", "b.example"}, std::nullopt},
        {{"a.example, b.example"}, std::nullopt},
        {{"a.example/path"}, std::nullopt},
        {{"a.exam\"ple"}, std::nullopt},
        {{std::string_view("a\0b", 3)}, std::nullopt},
        {{too_long}, std::nullopt},
        {{long_label}, std::nullopt},
        {{"a.example:99999"}, std::nullopt},
        {{"a.example:65536"}, std::nullopt},
        {{"a.example:0"}, std::nullopt},
        {{"a.example:080"}, std::nullopt},
        {{"a.example:"}, std::nullopt},
        {{"a.example:80:80"}, std::nullopt},
        {{"a.example:8x"}, std::nullopt},
        {{"user@a.example"}, std::nullopt},
        {{"a.example."}, std::nullopt},
        {{".a.example"}, std::nullopt},
        {{"a..example"}, std::nullopt},
        {{"-a.example"}, std::nullopt},
        {{"a-.example"}, std::nullopt},
        {{"a%2eexample"}, std::nullopt},
        {{"http://a.example"}, std::nullopt},
        {{"1.2.3"}, std::nullopt},
        {{"10.0.0.256"}, std::nullopt},
        {{"0x7f.1"}, std::nullopt},
        {{"::1"}, std::nullopt},
        {{"[::1"}, std::nullopt},
        {{"[::g]"}, std::nullopt},
        {{"[::1]x"}, std::nullopt},
        {{"[a.example]"}, std::nullopt},
        {{"caf\xc3\xa9.example"}, std::nullopt},
        {{"App.Example"}, "app.example"},
        {{"APP.EXAMPLE:8443"}, "app.example:8443"},
        {{"\ta.example:8443 "}, "a.example:8443"},
        {{"a.example:65535"}, "a.example:65535"},
        {{"a.example:1"}, "a.example:1"},
        {{"xn--caf-dma.example"}, "xn--caf-dma.example"},
        {{"_srv.a-b.example"}, "_srv.a-b.example"},
        {{"localhost"}, "localhost"},
        {{"3com.example"}, "3com.example"},
        {{"[::1]:3000"}, "[::1]:3000"},
        {{"[2001:DB8::1]"}, "[2001:db8::1]"},
        {{"10.0.0.1"}, "10.0.0.1"},
        {{"10.0.0.1:8080"}, "10.0.0.1:8080"},
        {{longest}, longest},
        {{longest_port}, longest_port},
    };
    for (const auto& c : cases) {
        const RequestAudience audience = request_audience(on, c.fields);
        EXPECT_EQ(audience.refused, !c.aud) << (c.fields.empty() ? "<none>" : c.fields.front());
        EXPECT_EQ(audience.value, c.aud);
    }
}

TEST_F(KeyFiles, ASecondIsSignedOncePerUserAndThreadsGetTheirOwnTokens) {
    // ECDSA signatures are randomised: equal tokens within a second can only come from the cache.
    const TokenSettings s = settings({{"VELLGARD_SIGNING_KEYS", dir + "/ec.pem"}});
    const FixedClock clock(kNow);
    const FixedClock next({kNow.seconds + 1, 0});
    const auto first = issue_token("alice", key_auth(), s, std::nullopt, clock);
    EXPECT_EQ(issue_token("alice", key_auth(), s, std::nullopt, clock), first);
    EXPECT_NE(issue_token("alice", key_auth(), s, std::nullopt, next), first);
    EXPECT_NE(parts(*issue_token("bob", key_auth(), s, std::nullopt, clock)).payload, parts(*first).payload);
    EXPECT_NE(issue_token("alice", key_auth(), s, std::string("a.example"), clock), first);

    // Many users over few slots from several threads: every token is its user's and verifies.
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::string user = "user" + std::to_string((i * 7 + t) % 50);
                const auto token = issue_token(user, key_auth(), s, std::nullopt, clock);
                const Parts p = parts(*token);
                if (p.payload.find("\"sub\":\"" + user + "\"") == std::string::npos ||
                    !verify_jws(ec.get(), true, p.input, p.signature))
                    ++wrong[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// Inputs that share one set of the table.
std::vector<std::string> inputs_of_one_set(std::size_t count) {
    const auto set_of = [](std::string_view input) { return std::hash<std::string_view>{}(input) % TokenCache::kSets; };
    std::vector<std::string> same_set;
    for (int i = 0; same_set.size() < count; ++i) {
        std::string input = "u" + std::to_string(i);
        if (set_of(input) == set_of("u0")) same_set.push_back(std::move(input));
    }
    return same_set;
}

TEST(TokenCache, ASetKeepsTheInputsOfItsSecondAndGivesWayToTheNext) {
    TokenCache cache;
    std::string out;
    const std::vector<std::string> inputs = inputs_of_one_set(TokenCache::kWays + 2);
    const std::string& extra = inputs[TokenCache::kWays];
    const std::string& back = inputs[TokenCache::kWays + 1];
    const auto kept = [&](const std::string& input) {
        std::string token;
        return cache.find(input, token);
    };
    EXPECT_FALSE(kept(inputs[0]));
    cache.store(inputs[0], "sig1", 100);
    cache.store(inputs[0], "sig2", 100);  // signed twice at once: the first stays
    EXPECT_TRUE(cache.find(inputs[0], out));
    EXPECT_EQ(out, "sig1");

    // A set full of one second's inputs keeps them: the one too many is not kept.
    for (std::size_t i = 1; i < TokenCache::kWays; ++i) cache.store(inputs[i], "t", 100);
    cache.store(extra, "t", 100);
    for (std::size_t i = 0; i < TokenCache::kWays; ++i) EXPECT_TRUE(kept(inputs[i])) << i;
    EXPECT_FALSE(kept(extra));

    // The next second's input takes the place of an older one.
    cache.store(extra, "next", 101);
    out.clear();
    EXPECT_TRUE(cache.find(extra, out));
    EXPECT_EQ(out, "next");
    int older_kept = 0;
    for (std::size_t i = 0; i < TokenCache::kWays; ++i) older_kept += kept(inputs[i]) ? 1 : 0;
    EXPECT_EQ(older_kept, static_cast<int>(TokenCache::kWays) - 1);

    // A clock set back: entries of another second give way, the oldest first.
    cache.store(back, "back", 50);
    EXPECT_TRUE(kept(back));
    EXPECT_TRUE(kept(extra));

    const std::string too_long(TokenCache::kMaxInput + 1, 'x');
    cache.store(too_long, "t", 100);
    EXPECT_FALSE(kept(too_long));
}

// Users that come back in turn within a second are signed about once each, even where more of
// them share a set than it holds.
TEST(TokenCache, UsersInTurnAreSignedAboutOnceASecond) {
    TokenCache cache;
    constexpr int kUsers = 1000;
    int signed_count = 0;
    for (std::int64_t second = 0; second < 3; ++second) {
        for (int round = 0; round < 20; ++round) {
            for (int user = 0; user < kUsers; ++user) {
                const std::string input = "header.user" + std::to_string(user) + "." + std::to_string(second);
                std::string out;
                if (!cache.find(input, out)) {
                    ++signed_count;
                    cache.store(input, "token", second);
                }
            }
        }
    }
    EXPECT_LT(signed_count, 3 * kUsers * 11 / 10);
}

}  // namespace
}  // namespace vellgard
