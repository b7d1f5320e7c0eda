// The pure parts of one request: cookie parsing, record parsing with the decision, token
// signing and the record rewrite of the refresh.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "config/iso_duration.hpp"
#include "main/auth_decision.hpp"
#include "main/cookies.hpp"
#include "main/token.hpp"
#include "session_store/rfc3339.hpp"
#include "session_store/session_record.hpp"
#include "signing/signature.hpp"
#include "signing/signing_key.hpp"

namespace {

using namespace vellgard;

Auth settings() {
    Auth auth;
    auth.idle_timeout = std::get<IsoDuration>(parse_iso_duration("PT30M"));
    auth.absolute_timeout = std::get<IsoDuration>(parse_iso_duration("PT8H"));
    auth.vexor_psk = "secret";
    return auth;
}

// A record as the bucket holds it, written now.
std::string live_record() {
    const std::string now = format_atime(SystemClock().now());
    return R"j({"atime":")j" + now + R"j(","ctime":")j" + now +
           R"j(","ip":"127.0.0.1","roles":["user","reader"],"ua":"Mozilla/5.0 (X11; Linux x86_64)","username":"user00000@example.org","valid":true})j";
}

void BM_FindCookie(benchmark::State& state) {
    // What a browser sends behind a proxy: a few other cookies around the session.
    const std::array<std::string_view, 1> headers = {
        "_ga=GA1.2.1234567890.1700000000; theme=dark; taliro-pmx-session=sess-00042; lang=en-GB"};
    for (auto _ : state) benchmark::DoNotOptimize(find_cookie(headers, kSessionCookie));
}
BENCHMARK(BM_FindCookie);

void BM_FindCookieAbsent(benchmark::State& state) {
    const std::array<std::string_view, 1> headers = {"_ga=GA1.2.1234567890.1700000000; theme=dark; lang=en-GB"};
    for (auto _ : state) benchmark::DoNotOptimize(find_cookie(headers, kSessionCookie));
}
BENCHMARK(BM_FindCookieAbsent);

void BM_ParseRecord(benchmark::State& state) {
    const std::string record = live_record();
    for (auto _ : state) benchmark::DoNotOptimize(parse_session_value(record));
}
BENCHMARK(BM_ParseRecord);

// Parsing, checks, token and Authorization value: all of an accepted request's own work.
void BM_DecideSession(benchmark::State& state) {
    const Auth auth = settings();
    const SystemClock clock;
    const std::string record = live_record();
    for (auto _ : state) {
        Decision decision = decide_session(record, auth, clock);
        if (!decision.accepted()) state.SkipWithError("not accepted");
        benchmark::DoNotOptimize(decision);
    }
}
BENCHMARK(BM_DecideSession);

void BM_DecideSessionNotJson(benchmark::State& state) {
    const Auth auth = settings();
    const SystemClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(decide_session("not json", auth, clock));
}
BENCHMARK(BM_DecideSessionNotJson);

void BM_IssueToken(benchmark::State& state) {
    const Auth auth = settings();
    const SystemClock clock;
    for (auto _ : state) benchmark::DoNotOptimize(issue_token("user00000@example.org", auth, clock));
}
BENCHMARK(BM_IssueToken);

// A signing key drawn by openssl for the run ("ed25519" or "P-256"), as the service reads it.
SigningKey drawn_key(const char* kind) {
    const std::string path = std::string("/tmp/vellgard-micro-") + kind + ".pem";
    const std::string command = std::string(kind) == "ed25519"
                                    ? "openssl genpkey -algorithm ed25519 -out " + path
                                    : "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path;
    if (std::system(command.c_str()) != 0) return {};
    auto key = load_signing_key(path);
    std::remove(path.c_str());
    return std::holds_alternative<LoadedKey>(key) ? std::get<LoadedKey>(key).key : SigningKey{};
}

// One signature over a token's signing input: the CPU an asymmetric token costs when it is
// not reused (HS256 for comparison).
void BM_Signature(benchmark::State& state, const char* kind) {
    const std::string input =
        "eyJ0eXAiOiJKV1QiLCJhbGciOiJFZERTQSIsImtpZCI6IngifQ."
        "eyJzdWIiOiJ1c2VyMDAwMDBAZXhhbXBsZS5vcmciLCJyZWFsX3VzZXIiOm51bGwsImV4cCI6MTcxNDU1NzYxMCwiaWF0IjoxNzE0NTU3NjAwfQ";
    if (std::string(kind) == "HS256") {
        unsigned char mac[kHs256Size];
        for (auto _ : state) benchmark::DoNotOptimize(hmac_sha256("secret", input, mac));
        return;
    }
    const SigningKey key = drawn_key(kind);
    if (!key.pkey) return state.SkipWithError("no key");
    unsigned char signature[kAsymmetricSignatureSize];
    for (auto _ : state) {
        if (!sign_jws(key, input, signature)) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK_CAPTURE(BM_Signature, HS256, "HS256");
BENCHMARK_CAPTURE(BM_Signature, EdDSA, "ed25519");
BENCHMARK_CAPTURE(BM_Signature, ES256, "P-256");

// A whole token under VELLGARD_SIGNING_KEYS. `users` distinct users in turn: with few users
// every token after the first of its second comes from the cache; with many more users than
// the cache's slots almost none does.
void BM_IssueAsymmetricToken(benchmark::State& state, const char* kind) {
    const Auth auth = settings();
    const SystemClock clock;
    TokenSettings tokens;
    tokens.keys.push_back(drawn_key(kind));
    if (!tokens.keys.front().pkey) return state.SkipWithError("no key");
    tokens.header_segment = "eyJ0eXAiOiJKV1QiLCJhbGciOiJFZERTQSIsImtpZCI6IngifQ";
    tokens.cache = std::make_shared<TokenCache>();
    std::vector<std::string> users;
    for (long i = 0; i < state.range(0); ++i) users.push_back("user" + std::to_string(100000 + i) + "@example.org");
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(issue_token(users[next], auth, tokens, std::nullopt, clock));
        next = next + 1 == users.size() ? 0 : next + 1;
    }
}
BENCHMARK_CAPTURE(BM_IssueAsymmetricToken, EdDSA, "ed25519")->Arg(100)->Arg(100000);
BENCHMARK_CAPTURE(BM_IssueAsymmetricToken, ES256, "P-256")->Arg(100)->Arg(100000);

void BM_RewriteRecord(benchmark::State& state) {
    const auto parsed = parse_session_value(live_record());
    const Instant now = SystemClock().now();
    for (auto _ : state) {
        nlohmann::json copy = *parsed;  // the refresh owns its record
        benchmark::DoNotOptimize(rewrite_record(std::move(copy), now));
    }
}
BENCHMARK(BM_RewriteRecord);

}  // namespace
