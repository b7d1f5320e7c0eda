// The metrics' exposition, the listener's routes and the parsing of its address and of /proc.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include "metrics/metrics.hpp"
#include "http/listener.hpp"
#include "metrics/metrics_route.hpp"
#include "metrics/process_facts.hpp"

namespace vellgard {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Matches a whole line, so "x 1" is not found in a text that holds just "x 10". The first line has
// no newline before it and needs the second test; a last line without its newline does not match.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos || text.starts_with(line + "\n");
}

TEST(Metrics, CountsEachOutcomeAndRefreshUnderItsOwnLabel) {
    // In the exposition below these values come out as connected 1, reconnects 3 and pending
    // requests 7.
    NatsFacts facts{true, 3, 7};
    const auto metrics = std::make_shared<Metrics>("0.3.0");
    // Told through the interface the serving path holds.
    RequestObserver& observer = *metrics;
    // Four answers make the histogram's count 4. Buckets are cumulative: le="0.0025" holds the 2ms
    // and the 10us answer, so 2, while 3ms and 5s fall beyond it, and le="+Inf" equals the count.
    observer.answered(AuthOutcome::Accepted, 2ms);
    observer.answered(AuthOutcome::Accepted, 3ms);
    observer.answered(AuthOutcome::StoreFailure, 5s);
    observer.answered(AuthOutcome::NoCookie, 10us);
    observer.lookup(1ms);
    observer.refresh(RefreshResult::Stored);
    observer.refresh(RefreshResult::Conflict);
    observer.refresh(RefreshResult::Failed);
    observer.other_answer(404);
    observer.other_answer(404);
    observer.other_answer(431);
    observer.other_answer(408);
    // The source captures facts by reference and returns the present value, so the change of
    // facts.connected further down reaches the same route without building another.
    const MetricsRoute route(metrics, {.nats = [&facts] { return facts; }, .http = [] { return vellgard::HttpFacts{1, 3}; }});

    const std::string text = metrics->exposition(facts, vellgard::HttpFacts{1, 3});
    // Rows with 0 matter as much as the counted ones: a series has to be exposed before its first
    // event, so that a scraper sees it rise from 0 instead of appearing at 1.
    for (const char* line : {
             R"(vellgard_auth_requests_total{outcome="accepted"} 2)",
             R"(vellgard_auth_requests_total{outcome="store_failure"} 1)",
             R"(vellgard_auth_requests_total{outcome="no_cookie"} 1)",
             R"(vellgard_auth_requests_total{outcome="session_absent"} 0)",
             R"(vellgard_auth_requests_total{outcome="refused_key"} 0)",
             R"(vellgard_auth_requests_total{outcome="invalid"} 0)",
             R"(vellgard_auth_requests_total{outcome="expired"} 0)",
             R"(vellgard_auth_requests_total{outcome="malformed"} 0)",
             R"(vellgard_auth_requests_total{outcome="token_error"} 0)",
             R"(vellgard_auth_requests_total{outcome="no_audience"} 0)",
             "vellgard_auth_request_duration_seconds_count 4",
             R"(vellgard_auth_request_duration_seconds_bucket{le="0.0025"} 2)",
             R"(vellgard_auth_request_duration_seconds_bucket{le="+Inf"} 4)",
             "vellgard_store_lookup_duration_seconds_count 1",
             R"(vellgard_refreshes_total{result="stored"} 1)",
             R"(vellgard_refreshes_total{result="conflict"} 1)",
             R"(vellgard_refreshes_total{result="failed"} 1)",
             "vellgard_http_open_connections 1",
             "vellgard_connection_cap_reached_total 3",
             "# TYPE vellgard_connection_cap_reached_total counter",
             R"(vellgard_http_other_answers_total{status="404"} 2)",
             R"(vellgard_http_other_answers_total{status="431"} 1)",
             R"(vellgard_http_other_answers_total{status="405"} 0)",
             R"(vellgard_http_other_answers_total{status="408"} 1)",
             R"(vellgard_http_other_answers_total{status="other"} 0)",
             R"(vellgard_build_info{version="0.3.0"} 1)",
             "vellgard_nats_connected 1",
             "vellgard_nats_reconnects_total 3",
             "vellgard_nats_pending_requests 7",
             "vellgard_log_lines_dropped_total 0",
             "# TYPE vellgard_auth_requests_total counter",
             "# TYPE vellgard_auth_request_duration_seconds histogram",
             "# TYPE process_cpu_seconds_total counter",
         }) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    }
    EXPECT_TRUE(route.ready());
    // The route asks its source again at each check, whereas exposition() prints the facts it is
    // handed; both have to follow the same flag.
    facts.connected = false;
    EXPECT_FALSE(route.ready());
    EXPECT_TRUE(has_line(metrics->exposition(facts, {}), "vellgard_nats_connected 0"));
}

// Ready only while lookups can succeed; while connected, every readiness check calls the probe.
TEST(Metrics, ReadinessFollowsTheStore) {
    vellgard::NatsFacts facts{true, 0, 0};
    const auto metrics = std::make_shared<Metrics>("0.3.0");
    int probes = 0;
    // The probe just counts its calls, so the table can tell a check that started one from a check
    // that did not.
    const MetricsRoute route(metrics, {.nats = [&facts] { return facts; }, .readiness_probe = [&probes] { ++probes; }});
    const struct {
        bool connected, silent, failing, ready;
        // A silent or failing store is still probed although the answer is not ready: the probe is
        // a lookup's chance to show that the store is back.
        int probes;  // started by the check
    } cases[] = {
        {true, false, false, true, 1},
        {true, true, false, false, 1},   // the store silent
        {true, false, true, false, 1},   // the last lookup failed
        {true, true, true, false, 1},
        {false, false, false, false, 0}, // no connection: nothing to probe through
        {false, true, true, false, 0},
    };
    for (const auto& c : cases) {
        facts.connected = c.connected;
        facts.store_silent = c.silent;
        facts.lookups_failing = c.failing;
        // Reset for each row, because the lambda adds to the same counter throughout the test.
        probes = 0;
        EXPECT_EQ(route.ready(), c.ready) << c.connected << c.silent << c.failing;
        EXPECT_EQ(probes, c.probes) << c.connected << c.silent << c.failing;
    }
    // Flags are printed as 1, and the 4 is the number of silences, a counter beside the gauge that
    // tells the present state.
    facts = {true, 0, 0, true, 4, true};
    const std::string text = metrics->exposition(facts, {});
    for (const char* line : {"vellgard_store_silent 1", "vellgard_store_silences_total 4", "vellgard_store_lookups_failing 1",
                             "# TYPE vellgard_store_silences_total counter"}) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    }
}

// Each value counts under its own row's label and no other: the series are registered from the
// outcome table and indexed by the value.
TEST(Metrics, EachRowOfTheTablesCountsOnlyItself) {
    for (const auto& counted : kAuthOutcomes) {
        // A fresh object for each row starts all counters at 0. With a shared one, counts from
        // earlier rows would remain and the expected 0 in the other rows could not be checked.
        Metrics metrics("0.3.0");
        metrics.answered(counted.value, 1ms);
        const std::string text = metrics.exposition({}, {});
        for (const auto& row : kAuthOutcomes) {
            const std::string line = "vellgard_auth_requests_total{outcome=\"" + std::string(row.label) + "\"} " +
                                     (row.value == counted.value ? "1" : "0");
            EXPECT_TRUE(has_line(text, line)) << counted.label << ": " << line;
        }
    }
    for (const auto& counted : kRefreshResults) {
        Metrics metrics("0.3.0");
        metrics.refresh(counted.value);
        const std::string text = metrics.exposition({}, {});
        for (const auto& row : kRefreshResults) {
            const std::string line = "vellgard_refreshes_total{result=\"" + std::string(row.label) + "\"} " +
                                     (row.value == counted.value ? "1" : "0");
            EXPECT_TRUE(has_line(text, line)) << counted.label << ": " << line;
        }
    }
    Metrics metrics("0.3.0");
    for (const unsigned status : kOtherStatuses) metrics.other_answer(status);
    // A status outside kOtherStatuses goes to the "other" series. Were 500 in the table, its own
    // series would read 2 and "other" would stay 0, failing both checks below.
    metrics.other_answer(500);
    const std::string text = metrics.exposition({}, {});
    for (const unsigned status : kOtherStatuses) {
        EXPECT_TRUE(has_line(text, "vellgard_http_other_answers_total{status=\"" + std::to_string(status) + "\"} 1"));
    }
    EXPECT_TRUE(has_line(text, R"(vellgard_http_other_answers_total{status="other"} 1)"));
}

// Skipped refreshes have their series only with a refresh interval: without one the exposition
// stays as it was.
TEST(Metrics, SkippedRefreshesAreShownOnlyWithTheInterval) {
    Metrics without("0.3.0");
    // Counting a skip has to be harmless when the series was not asked for, so callers need not
    // know how the metrics were set up. The search is for the bare word, which would also find it
    // in a HELP or TYPE line.
    without.refresh_skipped();
    EXPECT_EQ(without.exposition({}, {}).find("skipped"), std::string::npos);

    Metrics with("0.3.0", OptionalSeries{.skipped_refreshes = true});
    // Once enabled, the series is there at 0 before the first skip, like the other results.
    EXPECT_TRUE(has_line(with.exposition({}, {}), R"(vellgard_refreshes_total{result="skipped"} 0)"));
    with.refresh_skipped();
    with.refresh_skipped();
    with.refresh(RefreshResult::Stored);
    const std::string text = with.exposition({}, {});
    EXPECT_TRUE(has_line(text, R"(vellgard_refreshes_total{result="skipped"} 2)"));
    EXPECT_TRUE(has_line(text, R"(vellgard_refreshes_total{result="stored"} 1)"));
}

// The session cache's series exist only with its figures.
TEST(Metrics, SessionCacheSeriesOnlyWithTheCache) {
    Metrics metrics("0.3.0");
    // Searching for a part of the name also catches a HELP or TYPE line left behind without its
    // samples.
    EXPECT_EQ(metrics.exposition({}, {}).find("session_cache"), std::string::npos);
    SessionCacheFacts cache;
    cache.hits = 7;
    cache.misses = 3;
    cache.entries = 2;
    cache.bytes = 900;
    // The cause labels come from these pairs, one series for each, and a cause with count 0 is
    // still shown.
    cache.resets = {{"gap", 1}, {"silence", 0}};
    std::string text = metrics.exposition({}, {}, cache);
    for (const char* line : {"vellgard_session_cache_hits_total 7", "vellgard_session_cache_misses_total 3",
                             "vellgard_session_cache_entries 2", "vellgard_session_cache_bytes 900",
                             R"(vellgard_session_cache_resets_total{cause="gap"} 1)",
                             R"(vellgard_session_cache_resets_total{cause="silence"} 0)"}) {
        EXPECT_TRUE(has_line(text, line)) << line;
    }
    // The lag has a series of its own condition: with cache figures but no lag set it is left out,
    // rather than shown as 0, which would read as a watch that is fully up to date.
    EXPECT_EQ(text.find("vellgard_session_watch_lag_seconds"), std::string::npos);
    cache.lag_seconds = 0.25;
    text = metrics.exposition({}, {}, cache);
    EXPECT_TRUE(has_line(text, "vellgard_session_watch_lag_seconds 0.25"));
}

// The reloads counted by result, the last one's success and time, and one series for the key
// that signs, replaced when a reload brings another.
TEST(Metrics, ReloadsAndTheSigningKey) {
    Metrics metrics("0.3.0");
    // An empty key id keeps its label, as kid="", so the label set is the same for every signing
    // key.
    metrics.signing_key("HS256", "");
    std::string text = metrics.exposition({}, {});
    // Before any reload the last success reads 1 and the time 0: an alert on a failed reload stays
    // quiet after a plain start, and the 0 shows that none has happened.
    for (const char* line : {R"(vellgard_reloads_total{result="loaded"} 0)", R"(vellgard_reloads_total{result="failed"} 0)",
                             "vellgard_reload_last_success 1", "vellgard_reload_last_timestamp_seconds 0",
                             R"(vellgard_signing_key_info{alg="HS256",kid=""} 1)"}) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    }
    // The half second has to survive the printing: a double written with the stream default of six
    // digits would come out as 1.7e+09.
    metrics.reloaded(false, 1700000000.5);
    text = metrics.exposition({}, {});
    for (const char* line : {R"(vellgard_reloads_total{result="failed"} 1)", "vellgard_reload_last_success 0",
                             "vellgard_reload_last_timestamp_seconds 1700000000.5"}) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    }
    // A success after a failure sets the gauge back to 1 and moves the time, while the failed
    // counter keeps its 1, since counters do not go down.
    metrics.reloaded(true, 1700000060);
    metrics.signing_key("EdDSA", "kid-2");
    text = metrics.exposition({}, {});
    for (const char* line : {R"(vellgard_reloads_total{result="loaded"} 1)", R"(vellgard_reloads_total{result="failed"} 1)",
                             "vellgard_reload_last_success 1", "vellgard_reload_last_timestamp_seconds 1700000060",
                             R"(vellgard_signing_key_info{alg="EdDSA",kid="kid-2"} 1)"}) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n---\n" << text;
    }
    // The former key's series must be gone, not set to 0; otherwise two series would claim to
    // describe the key that signs.
    EXPECT_EQ(text.find(R"(alg="HS256")"), std::string::npos) << text;
}

TEST(Metrics, ProcessFiguresAreReadForThisProcess) {
    const ProcessFacts facts = read_process_facts();
    // Loose bounds that hold on any machine yet catch a wrong unit: 1 MiB is just 256 pages of 4
    // KiB, so a figure left in pages would most likely fall short.
    EXPECT_GT(facts.resident_bytes, 1024 * 1024);
    // Standard input, output and error are expected to be open, which makes three.
    EXPECT_GE(facts.open_fds, 3);
    EXPECT_GE(facts.max_fds, facts.open_fds);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The process must have started within the last hour. The second of slack upwards allows for
    // rounding, as the kernel gives its boot time in whole seconds.
    EXPECT_GT(facts.start_time_seconds, now - 3600);
    EXPECT_LE(facts.start_time_seconds, now + 1);

    // Scrape after scrape: the same figures, the descriptors counted again only after a second.
    vellgard::ProcessFactsReader reader;
    const ProcessFacts first = reader.read();
    EXPECT_EQ(first.open_fds, facts.open_fds);
    EXPECT_EQ(first.start_time_seconds, facts.start_time_seconds);
    std::vector<int> opened;
    // Ten more descriptors, all copies of standard input, which therefore has to be open: dup of a
    // closed descriptor returns -1 and the count would not rise.
    for (int i = 0; i < 10; ++i) opened.push_back(::dup(0));
    // Read at once, the reader still gives the count it took before the dup calls; this fails if
    // it counts on each scrape.
    EXPECT_EQ(reader.read().open_fds, first.open_fds);
    const auto counted = std::chrono::steady_clock::now();
    // Polls until the count changes instead of sleeping for a fixed time. After 5s it gives up,
    // and the check below then reports the stale count.
    while (reader.read().open_fds == first.open_fds && std::chrono::steady_clock::now() - counted < 5s)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reader.read().open_fds, first.open_fds + 10);
    // Closed again so that the tests after this one in the same process start with the former
    // number of descriptors.
    for (const int fd : opened) ::close(fd);
}

// The command name may itself hold spaces and parentheses, here "a) (b c", so splitting from the
// left would shift the fields. After the last parenthesis the state S is field 3; user and system
// time, fields 14 and 15, give 250 + 50 = 300 ticks, and the start time is field 22.
TEST(ProcStat, FieldsCountFromTheLastParenthesis) {
    const auto stat = parse_proc_stat(
        "4242 (a) (b c) S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 3 0 123456 1000 200 18446744073709551615\n");
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->cpu_ticks, 300u);
    EXPECT_EQ(stat->start_ticks, 123456u);
    // A line that ends before the fields needed gives no value instead of a partial one, as does a
    // text without a parenthesis or, for the boot time, without a btime line.
    EXPECT_FALSE(parse_proc_stat("4242 (x) S 1 2"));
    EXPECT_FALSE(parse_proc_stat("no parenthesis"));
    EXPECT_EQ(parse_boot_time("cpu 1 2\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
    EXPECT_FALSE(parse_boot_time("cpu 1 2\n"));
}

TEST(MetricsAddress, ParsesHostAndPortOrSaysWhatIsWrong) {
    struct Case {
        const char* text;
        const char* endpoint;  // empty: an error containing `error`
        const char* error;
    };
    // Ports 1 and 65535 are the accepted ends of the range. "-1" and "http" are refused for their
    // form, while 0, 65536 and the twenty-digit number are refused for their range, so a number
    // too big to convert must still get the range message. An IPv6 host needs its brackets, and an
    // IPv4 host must not have them.
    const Case cases[] = {
        {"127.0.0.1:9464", "127.0.0.1:9464", ""},
        {"0.0.0.0:1", "0.0.0.0:1", ""},
        {"localhost:65535", "127.0.0.1:65535", ""},
        {"[::1]:9464", "[::1]:9464", ""},
        {"9464", "", "expected host:port, for example 127.0.0.1:9464"},
        {":9464", "", "expected host:port"},
        {"127.0.0.1:", "", "expected host:port"},
        {"127.0.0.1:http", "", "expected host:port"},
        {"127.0.0.1:-1", "", "expected host:port"},
        {"127.0.0.1:0", "", "the port must be from 1 to 65535"},
        {"127.0.0.1:65536", "", "the port must be from 1 to 65535"},
        {"127.0.0.1:99999999999999999999", "", "the port must be from 1 to 65535"},
        {"metrics.example:9464", "", "the host must be an IPv4 address"},
        {"::1:9464", "", "the host must be an IPv4 address"},
        {"[127.0.0.1]:9464", "", "the host must be an IPv4 address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_metrics_address(c.text);
        if (*c.endpoint != '\0') {
            // The message's std::get runs only when the assertion fails, that is when the variant
            // holds the error text, so it does not throw on the good path.
            ASSERT_TRUE(std::holds_alternative<tcp::endpoint>(parsed)) << std::get<std::string>(parsed);
            EXPECT_EQ(endpoint_text(std::get<tcp::endpoint>(parsed)), c.endpoint);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            const std::string& error = std::get<std::string>(parsed);
            // The error has to name the setting and quote the text as it was given, before the
            // reason, so that an operator can find the wrong value.
            EXPECT_TRUE(error.starts_with(std::string("invalid VELLGARD_METRICS_ADDR \"") + c.text + "\": ")) << error;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// The listener on a free loopback port, served by a thread of its own.
// Answers of the metrics listener are spaced: a request that comes before its turn waits for it,
// one that comes after the last turn goes at once.
TEST(MetricsPace, TurnsAreSpacedFirstComeFirstServed) {
    // Times are handed to turn(), so nothing sleeps here and the results are exact.
    AnswerPace pace(10ms);
    const AnswerPace::Clock::time_point t0 = AnswerPace::Clock::now();
    struct Case {
        AnswerPace::Clock::duration asked, turn;
    };
    // The rows share one pace, so their order matters. The third asks at 5ms but the turns at 0
    // and 10ms are taken, so it gets 20ms. The fourth asks at 30ms, just when the next turn is
    // due, and does not wait. After the idle gap the turn at 100ms pushes the request of 101ms to
    // 110ms.
    const Case cases[] = {{0ms, 0ms}, {0ms, 10ms}, {5ms, 20ms}, {30ms, 30ms}, {100ms, 100ms}, {101ms, 110ms}};
    for (const Case& c : cases) {
        EXPECT_EQ(pace.turn(t0 + c.asked) - t0, c.turn) << std::chrono::duration_cast<std::chrono::milliseconds>(c.asked).count();
    }
}

// The server side runs on the fixture's thread, and the test's own thread is a blocking client.
// State that both touch has to be atomic or be handled by the metrics themselves.
class ListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        metrics = std::make_shared<Metrics>("0.3.0");
        server = HttpListener::make(io, std::make_shared<MetricsRoute>(metrics, sources()), kMetricsListenerLimits,
                                    std::make_shared<ConnectionCap>());
        // Port 0 lets the system choose, and clients ask local_endpoint() for the result. A
        // failure here leaves SetUp before the thread exists, yet TearDown still runs.
        ASSERT_FALSE(server->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
        server->start();
        thread = std::thread([this] { io.run(); });
    }
    void TearDown() override {
        // The loop has to end before the join, or the join would wait for ever: the guard alone
        // keeps run() going. The thread must be joined before the members are destroyed, because
        // destroying a joinable std::thread ends the program.
        server->stop();
        guard.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }

    ScrapeSources sources() {
        // Called by the route for its facts, so a test can change `connected` between two requests
        // and see the next answer change.
        return {.nats = [this] { return NatsFacts{connected.load(), 0, 0}; }};
    }

    // Sends `request` on a new connection and reads until the server closes it.
    std::string exchange(const std::string& request) {
        asio::io_context client;
        tcp::socket socket(client);
        socket.connect(server->local_endpoint());
        asio::write(socket, asio::buffer(request));
        std::string reply;
        boost::system::error_code ec;
        // Reads to the end of the stream, which arrives as an error; without `ec` it would throw.
        // The request must lead the server to close the connection, by "Connection: close" or by
        // an error answer, or this blocks.
        asio::read(socket, asio::dynamic_buffer(reply), ec);
        return reply;
    }

    asio::io_context io;
    // Keeps run() from returning while the loop has no work. It is declared after `io` because its
    // initializer takes the executor from it.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::atomic<bool> connected{true};
    std::shared_ptr<Metrics> metrics;
    std::shared_ptr<HttpListener> server;
    std::thread thread;
};

TEST_F(ListenerTest, ServesTheThreeRoutesAndNothingElse) {
    metrics->answered(AuthOutcome::Expired, 1ms);
    const std::string scrape = exchange("GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(scrape.starts_with("HTTP/1.1 200 OK\r\n")) << scrape;
    EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("\nvellgard_auth_requests_total{outcome=\"expired\"} 1\n"), std::string::npos) << scrape;

    struct Case {
        const char* request;
        const char* status_line;
    };
    // A query does not change the route, and a longer path below /metrics is not the route itself.
    // The last two requests carry no "Connection: close", so they also check that the server
    // closes after a 400; if it did not, exchange() would hang.
    const Case cases[] = {
        {"GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET /readyz?verbose=1 HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {"GET / HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"GET /metrics/x HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
        {"POST /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed\r\n"},
        {"GET /metrics HTTP/1.1\r\nHost: m\r\nContent-Length: 5\r\n\r\nabcde", "HTTP/1.1 400 Bad Request\r\n"},
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(exchange(c.request).starts_with(c.status_line));
    }
    // The answer to HEAD must stop at the blank line after the headers, without a body.
    const std::string head = exchange("HEAD /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;

    // Losing the NATS connection turns readiness to 503 but leaves /healthz at 200: the process is
    // alive, and a restart would not bring the server back.
    connected = false;
    EXPECT_TRUE(exchange("GET /readyz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_TRUE(exchange("GET /healthz HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
}

// Many scrapes at once are all answered, in turn.
TEST_F(ListenerTest, ScrapesAtOnceAreAllAnsweredInTurn) {
    // A second listener on the fixture's loop, with answers 100ms apart. If the five requests
    // arrive together, their turns fall at about 0, 100, 200, 300 and 400ms; the test checks that
    // each gets its 200, not the times.
    const auto paced = HttpListener::make(io, std::make_shared<MetricsRoute>(metrics, sources(), 100ms), kMetricsListenerLimits,
                                          std::make_shared<ConnectionCap>());
    ASSERT_FALSE(paced->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)));
    paced->start();
    std::vector<std::thread> scrapers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 5; ++i) {
        // The threads use `paced` and `answered` by reference, which holds because they are joined
        // before either goes out of scope.
        scrapers.emplace_back([&] {
            asio::io_context client;
            tcp::socket socket(client);
            socket.connect(paced->local_endpoint());
            asio::write(socket, asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n")));
            std::string reply;
            boost::system::error_code ec;
            asio::read(socket, asio::dynamic_buffer(reply), ec);
            if (reply.starts_with("HTTP/1.1 200 OK\r\n")) ++answered;
        });
    }
    for (auto& t : scrapers) t.join();
    EXPECT_EQ(answered, 5);
    // TearDown stops just the fixture's own server, so this one is stopped here.
    paced->stop();
}

TEST_F(ListenerTest, AnOversizedHeaderSectionIsRefused) {
    // The 20 KiB header value alone is over the listener's limit, and the answer must be 431
    // rather than a plain 400 or a silent close.
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: m\r\nX-Big: " + std::string(20 * 1024, 'a') + "\r\n\r\n";
    EXPECT_TRUE(exchange(request).starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

}  // namespace
}  // namespace vellgard
