#pragma once
// The optional listener for operators serves this route: GET /metrics (Prometheus text),
// /healthz and /readyz; everything else 404. Its address comes from VELLGARD_METRICS_ADDR.
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "http/listen_address.hpp"
#include "http/route.hpp"
#include "metrics/metrics.hpp"

namespace vellgard {

inline constexpr const char* kMetricsAddressVariable = "VELLGARD_METRICS_ADDR";

// "host:port" with an IPv4 address, an IPv6 address in brackets or "localhost", and a port from
// 1 to 65535; otherwise the text of the error.
std::variant<boost::asio::ip::tcp::endpoint, std::string> parse_metrics_address(std::string_view text);

// Turns for answers spaced at least `interval` apart, first come first served; thread-safe.
class AnswerPace {
public:
    using Clock = std::chrono::steady_clock;
    explicit AnswerPace(Clock::duration interval) : interval_(interval) {}
    // When the answer to a request that came at `now` may go out: now, or after the turns given before.
    Clock::time_point turn(Clock::time_point now);

private:
    const Clock::duration interval_;
    std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
};

// Scrapes cannot starve the auth route: the listener's answers go out at most 50 a second
// (Prometheus asks every 15 seconds; a scrape costs about half a millisecond of CPU, as much as
// five auth requests). Its at most 64 connections wait 1.3 seconds at most, well within their
// 30-second time-out.
inline constexpr std::chrono::milliseconds kMetricsAnswerInterval{20};

// Where a scrape reads the figures of the moment; a source left empty gives zeros (and not ready).
struct ScrapeSources {
    std::function<NatsFacts()> nats = {};
    std::function<HttpFacts()> http = {};
    // Called by ready() while connected, so that an instance with few or no requests (drained on
    // the strength of its 503) learns how the store answers; it decides whether to ask.
    std::function<void()> readiness_probe = {};
    // With the session cache only: its figures; empty, no series of the cache is shown.
    std::function<SessionCacheFacts()> session_cache = {};
};

class MetricsRoute : public HttpRoute {
public:
    MetricsRoute(std::shared_ptr<const Metrics> metrics, ScrapeSources sources,
                 std::chrono::steady_clock::duration interval = kMetricsAnswerInterval)
        : metrics_(std::move(metrics)), sources_(std::move(sources)), pace_(interval) {}

    // Whether lookups can succeed: the NATS connection is up, the store is not silent, and the last
    // lookup with a verdict did not fail; /readyz answers 200, else 503. While connected, it calls
    // the readiness probe (if any).
    bool ready() const;

    bool serves(std::string_view target) const override;
    void handle(const HttpRequest& request, HttpReply reply) const override;
    HttpResponse failed(std::chrono::steady_clock::duration waited) const override;
    std::string_view own_answers_content_type() const override;

private:
    HttpResponse answer(std::string_view path) const;

    std::shared_ptr<const Metrics> metrics_;
    const ScrapeSources sources_;
    mutable AnswerPace pace_;
};

}  // namespace vellgard
