#pragma once
// What the service counts for Prometheus: auth outcomes and durations, refreshes, the other
// answers (as the request observer), and at each scrape the NATS connection, the HTTP listener,
// the build and the process. Every call is thread-safe and cheap (atomic counters, a short lock
// per histogram observation); nothing here waits for I/O.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include <optional>

#include "common/outcomes.hpp"
#include "metrics/process_facts.hpp"
#include "metrics/request_observer.hpp"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace vellgard {

// The NATS connection as seen at scrape time.
struct NatsFacts {
    bool connected = false;
    std::uint64_t reconnects = 0;
    std::uint64_t waiting = 0;  // requests waiting for their reply
    bool store_silent = false;        // nothing has answered lookups for the silence window
    std::uint64_t store_silences = 0; // how often the store fell silent
    bool lookups_failing = false;     // the last lookup with a verdict failed
};

// The HTTP listener of the service's port as seen at scrape time.
struct HttpFacts {
    std::size_t open_connections = 0;
    std::uint64_t cap_reached = 0;  // new clients that found the connection cap reached
};

// The session cache (VELLGARD_SESSION_CACHE) as seen at scrape time.
struct SessionCacheFacts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::vector<std::pair<std::string_view, std::uint64_t>> resets;  // by cause, every cause listed
    std::optional<double> lag_seconds;  // none before the watch's first change
};

// Series of opt-in features: each is shown only with its feature on, so that without it the
// exposition stays as it was.
struct OptionalSeries {
    bool skipped_refreshes = false;  // vellgard_refreshes_total{result="skipped"}: a refresh interval
};

class Metrics final : public RequestObserver {
public:
    // `version` goes into vellgard_build_info.
    explicit Metrics(std::string_view version, OptionalSeries optional = {});
    ~Metrics() override;
    Metrics(const Metrics&) = delete;
    Metrics& operator=(const Metrics&) = delete;

    void answered(AuthOutcome outcome, std::chrono::steady_clock::duration took) override;
    void lookup(std::chrono::steady_clock::duration took) override;
    void refresh(RefreshResult result) override;
    // Counted only when the series is shown (OptionalSeries::skipped_refreshes).
    void refresh_skipped() override;
    bool wants_times() const override { return true; }
    // Nothing of a decided request beyond answered() is counted.
    bool wants_decisions() const override { return false; }
    void decided(const DecidedRequest&) override {}
    // An answer of a route other than the auth route (404, 405) or to a bad request (400, 408, 431).
    void other_answer(unsigned status) override;

    // The key that signs the tokens now: its JWS "alg" and its "kid" (empty for HS256), at start
    // and after every reload that loaded.
    void signing_key(std::string_view alg, std::string_view kid);
    // A reload (SIGHUP) ended at `unix_seconds`: the file loaded and replaced the settings, or not.
    void reloaded(bool loaded, double unix_seconds);

    // The Prometheus text exposition of everything, with the figures of the moment.
    // With the session cache, its series too.
    std::string exposition(const NatsFacts& nats, const HttpFacts& http,
                           const std::optional<SessionCacheFacts>& cache = std::nullopt) const;

private:
    std::shared_ptr<prometheus::Registry> registry_;
    std::array<prometheus::Counter*, kAuthOutcomes.size()> outcomes_{};
    prometheus::Histogram* auth_duration_ = nullptr;
    prometheus::Histogram* lookup_duration_ = nullptr;
    std::array<prometheus::Counter*, kRefreshResults.size()> refreshes_{};
    prometheus::Counter* skipped_ = nullptr;  // with OptionalSeries::skipped_refreshes only
    mutable ProcessFactsReader process_;
    std::array<prometheus::Counter*, kOtherStatuses.size()> other_answers_{};
    prometheus::Counter* other_status_ = nullptr;
    prometheus::Counter* reloads_loaded_ = nullptr;
    prometheus::Counter* reloads_failed_ = nullptr;
    prometheus::Gauge* reload_success_ = nullptr;
    prometheus::Gauge* reload_time_ = nullptr;
    prometheus::Family<prometheus::Gauge>* key_info_ = nullptr;
    prometheus::Gauge* key_ = nullptr;  // the series of the key that signs, in key_info_
};

}  // namespace vellgard
