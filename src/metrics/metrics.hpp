#pragma once
// What the service counts for Prometheus: auth outcomes and durations, refreshes, the NATS
// connection and the HTTP listener, the build and the process. Every call is thread-safe and
// cheap (atomic counters, a short lock per histogram observation); nothing here waits for I/O.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/outcomes.hpp"
#include "metrics/process_facts.hpp"

namespace prometheus {
class Counter;
template <typename T>
class Family;
class Gauge;
class Histogram;
class Registry;
}  // namespace prometheus

namespace vellgard {

// The NATS connection as seen at scrape time.
struct NatsFacts {
    bool connected = false;
    std::uint64_t reconnects = 0;
    std::uint64_t waiting = 0;  // requests waiting for their reply
};

// The HTTP listener of the service's port as seen at scrape time.
struct HttpFacts {
    std::size_t open_connections = 0;
    std::uint64_t cap_reached = 0;  // new clients that found the connection cap reached
};

class Metrics {
public:
    // `version` goes into vellgard_build_info; `nats` is asked at every scrape.
    Metrics(std::string_view version, std::function<NatsFacts()> nats);
    ~Metrics();
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void auth_request(AuthOutcome outcome, std::chrono::steady_clock::duration took);
    void lookup(std::chrono::steady_clock::duration took);
    void refresh(RefreshResult result);
    // With a refresh interval: the series vellgard_refreshes_total{result="skipped"}, shown from
    // the call on (once, before serving), and a refresh left out because none was due.
    void show_skipped_refreshes();
    void refresh_skipped();
    // Asked at every scrape for the HTTP listener's figures; set once, before the first scrape.
    void set_http_facts(std::function<HttpFacts()> http);
    // An answer of a route other than the auth route (404, 405) or to a bad request (400, 431).
    void other_answer(unsigned status);

    // The Prometheus text exposition of everything.
    std::string exposition() const;
    // Whether the NATS connection is up.
    bool ready() const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::function<NatsFacts()> nats_;
    std::array<prometheus::Counter*, kAuthOutcomes.size()> outcomes_{};
    prometheus::Histogram* auth_duration_ = nullptr;
    prometheus::Histogram* lookup_duration_ = nullptr;
    std::array<prometheus::Counter*, kRefreshResults.size()> refreshes_{};
    prometheus::Family<prometheus::Counter>* refresh_family_ = nullptr;
    prometheus::Counter* skipped_ = nullptr;  // with a refresh interval only
    std::function<HttpFacts()> http_;
    mutable ProcessFactsReader process_;
    std::array<prometheus::Counter*, kOtherStatuses.size()> other_answers_{};
    prometheus::Counter* other_status_ = nullptr;
};

}  // namespace vellgard
