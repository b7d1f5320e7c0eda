// The pure parts of one request: cookie parsing, record parsing with the decision, token
// signing and the record rewrite of the refresh.
#include <array>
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
