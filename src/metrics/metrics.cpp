/*
 * Keeps the service's counters, gauges and histograms and renders them as Prometheus text. The
 * constructor registers the series and keeps pointers to them, so that recording an event is an
 * array or pointer access without a lookup by label. Values that other parts already count, such
 * as NATS, HTTP, cache and process facts, are not registered: exposition() takes them as
 * snapshots, turns them into families and appends them to what the registry collected.
 */
#include "metrics/metrics.hpp"

#include <utility>
#include <vector>

#include <prometheus/client_metric.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "logger/logger.hpp"

namespace vellgard {
namespace {

// The auth route answers in well under a millisecond when it refuses without a lookup, and
// within the store's 5-second time-out otherwise.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Refreshes left out under a refresh interval: no result of a write, so not in kRefreshResults.
constexpr std::string_view kSkippedRefreshLabel = "skipped";

// Prometheus durations are in seconds with a fraction: 2.5 ms becomes 0.0025.
double seconds(std::chrono::steady_clock::duration took) {
    return std::chrono::duration<double>(took).count();
}

// One family with one sample and no labels. Any type other than Counter is filled in as a gauge,
// so a histogram or summary cannot be made with this.
prometheus::MetricFamily single(std::string name, std::string help, prometheus::MetricType type, double value) {
    prometheus::ClientMetric metric;
    switch (type) {
        case prometheus::MetricType::Counter: metric.counter.value = value; break;
        default: metric.gauge.value = value; break;
    }
    return prometheus::MetricFamily{std::move(name), std::move(help), type, {std::move(metric)}};
}

}  // namespace

// Series with a known label set are made here rather than on first use, so they are exposed as 0
// from the first scrape and a rate over them has a starting point. The stored pointers refer to
// objects owned by `registry_` and are valid as long as it holds them.
Metrics::Metrics(std::string_view version, OptionalSeries optional)
    : registry_(std::make_shared<prometheus::Registry>()) {
    auto& outcomes = prometheus::BuildCounter()
                         .Name("vellgard_auth_requests_total")
                         .Help("Requests on the auth route by outcome.")
                         .Register(*registry_);
    // The slot is the enum's numeric value, not the row's position, so the table may be in any
    // order. Each outcome needs a row, because answered() uses its slot without a null check.
    for (const auto& row : kAuthOutcomes) {
        outcomes_[static_cast<std::size_t>(row.value)] = &outcomes.Add({{"outcome", std::string(row.label)}});
    }
    // Both histograms share one set of buckets, so their quantiles can be compared. An observation
    // of 0.003 s falls in the bucket up to 0.005, and one above 10 s is seen only in the implicit
    // +Inf bucket.
    auth_duration_ = &prometheus::BuildHistogram()
                          .Name("vellgard_auth_request_duration_seconds")
                          .Help("Time from a request on the auth route read to its answer handed to the socket.")
                          .Register(*registry_)
                          .Add({}, kDurationBuckets);
    lookup_duration_ = &prometheus::BuildHistogram()
                            .Name("vellgard_store_lookup_duration_seconds")
                            .Help("Time of a session lookup in the store, failures included.")
                            .Register(*registry_)
                            .Add({}, kDurationBuckets);
    auto& refreshes = prometheus::BuildCounter()
                          .Name("vellgard_refreshes_total")
                          .Help("Access-time refreshes by result.")
                          .Register(*registry_);
    // Indexed by enum value like the outcomes, with the same need for a row per result.
    for (const auto& row : kRefreshResults) {
        refreshes_[static_cast<std::size_t>(row.value)] = &refreshes.Add({{"result", std::string(row.label)}});
    }
    // Lives in the same family as the write results, under its own label value. Without the option
    // the series is not exposed at all, rather than standing at 0.
    if (optional.skipped_refreshes) skipped_ = &refreshes.Add({{"result", std::string(kSkippedRefreshLabel)}});
    auto& others = prometheus::BuildCounter()
                       .Name("vellgard_http_other_answers_total")
                       .Help("Answers other than the auth route's, by status.")
                       .Register(*registry_);
    // `other_answers_` runs parallel to `kOtherStatuses`: the same index means the same status in
    // both, and other_answer() relies on it.
    for (std::size_t i = 0; i < kOtherStatuses.size(); ++i) {
        other_answers_[i] = &others.Add({{"status", std::to_string(kOtherStatuses[i])}});
    }
    other_status_ = &others.Add({{"status", std::string(kOtherStatusLabel)}});
    auto& reloads = prometheus::BuildCounter()
                        .Name("vellgard_reloads_total")
                        .Help("Reloads of the configuration (SIGHUP) by result: loaded, or failed (the settings stayed).")
                        .Register(*registry_);
    reloads_loaded_ = &reloads.Add({{"result", "loaded"}});
    reloads_failed_ = &reloads.Add({{"result", "failed"}});
    reload_success_ = &prometheus::BuildGauge()
                           .Name("vellgard_reload_last_success")
                           .Help("0 while the last reload failed (the running settings are not the file's), else 1.")
                           .Register(*registry_)
                           .Add({});
    // A new gauge starts at 0, which here would read as a failed reload before any has been tried.
    reload_success_->Set(1);
    reload_time_ = &prometheus::BuildGauge()
                        .Name("vellgard_reload_last_timestamp_seconds")
                        .Help("When the last reload ended, in seconds since the Unix epoch; 0 before the first.")
                        .Register(*registry_)
                        .Add({});
    // The family is kept, not a gauge: its labels are unknown until signing_key() is called, and
    // until then no sample of it is exposed.
    key_info_ = &prometheus::BuildGauge()
                     .Name("vellgard_signing_key_info")
                     .Help("The key that signs the tokens: its alg and kid (empty for HS256); always 1.")
                     .Register(*registry_);
    // Set once and never touched again, so no pointer is kept. The version travels in the label,
    // as a sample's value can only be a number.
    prometheus::BuildGauge()
        .Name("vellgard_build_info")
        .Help("The running build; always 1.")
        .Register(*registry_)
        .Add({{"version", std::string(version)}})
        .Set(1);
}

Metrics::~Metrics() = default;

void Metrics::signing_key(std::string_view alg, std::string_view kid) {
    // Called from start-up and the reloads, one at a time.
    if (key_ != nullptr) key_info_->Remove(key_);
    key_ = &key_info_->Add({{"alg", std::string(alg)}, {"kid", std::string(kid)}});
    key_->Set(1);
}

// The time is set for failed reloads too, so it tells when the last attempt ended, and the success
// gauge tells how. These are separate updates: a scrape in between can see the new count with the
// old time.
void Metrics::reloaded(bool loaded, double unix_seconds) {
    (loaded ? reloads_loaded_ : reloads_failed_)->Increment();
    reload_success_->Set(loaded ? 1 : 0);
    reload_time_->Set(unix_seconds);
}

// Counter and histogram are fed together, so over time the sum of all outcomes matches the
// histogram's count. The duration carries no outcome label.
void Metrics::answered(AuthOutcome outcome, std::chrono::steady_clock::duration took) {
    outcomes_[static_cast<std::size_t>(outcome)]->Increment();
    auth_duration_->Observe(seconds(took));
}

void Metrics::lookup(std::chrono::steady_clock::duration took) { lookup_duration_->Observe(seconds(took)); }

void Metrics::refresh(RefreshResult result) { refreshes_[static_cast<std::size_t>(result)]->Increment(); }

// Does nothing when the constructor was not asked for this series, so callers need not know the
// option.
void Metrics::refresh_skipped() {
    if (skipped_ != nullptr) skipped_->Increment();
}

// Statuses outside the fixed list share one series, which keeps the number of series bounded
// whatever status is passed in.
void Metrics::other_answer(unsigned status) {
    for (std::size_t i = 0; i < kOtherStatuses.size(); ++i) {
        if (kOtherStatuses[i] == status) return other_answers_[i]->Increment();
    }
    other_status_->Increment();
}

// Builds the text afresh on each call and changes no registered metric. The facts are passed in by
// the caller, so they are as old as its snapshots, while the registry and the process are read
// during the call.
std::string Metrics::exposition(const NatsFacts& nats, const HttpFacts& http,
                                const std::optional<SessionCacheFacts>& cache) const {
    using prometheus::MetricType;
    // Collect returns copies of the registered families, so appending to the vector does not add
    // anything to the registry and a later scrape starts clean.
    std::vector<prometheus::MetricFamily> families = registry_->Collect();
    families.push_back(single("vellgard_nats_connected", "1 while the NATS connection is up, else 0.",
                              MetricType::Gauge, nats.connected ? 1 : 0));
    // A total kept elsewhere is exposed as a counter by writing its current value; a registered
    // counter could only be incremented by the difference since the last scrape.
    families.push_back(single("vellgard_nats_reconnects_total", "Reconnections to NATS since the start.",
                              MetricType::Counter, static_cast<double>(nats.reconnects)));
    families.push_back(single("vellgard_nats_pending_requests", "Store requests waiting for their reply.",
                              MetricType::Gauge, static_cast<double>(nats.waiting)));
    families.push_back(single("vellgard_store_silent",
                              "1 while lookups have had no reply of any kind for the silence window (refused at once), else 0.",
                              MetricType::Gauge, nats.store_silent ? 1 : 0));
    families.push_back(single("vellgard_store_silences_total", "How often the store fell silent since the start.",
                              MetricType::Counter, static_cast<double>(nats.store_silences)));
    families.push_back(single("vellgard_store_lookups_failing",
                              "1 while the last lookup with a verdict failed (time-out, error answer, silence), else 0.",
                              MetricType::Gauge, nats.lookups_failing ? 1 : 0));
    families.push_back(single("vellgard_http_open_connections", "HTTP connections open on the service's port.",
                              MetricType::Gauge, static_cast<double>(http.open_connections)));
    families.push_back(single("vellgard_connection_cap_reached_total",
                              "New clients that found the service's port at its connection limit.", MetricType::Counter,
                              static_cast<double>(http.cap_reached)));
    families.push_back(single("vellgard_log_lines_dropped_total",
                              "Log lines dropped because standard output did not take them fast enough.",
                              MetricType::Counter, static_cast<double>(logging::dropped_lines())));
    // Without cache facts these families are left out entirely, so a missing series can be told
    // from a cache that has had no hits.
    if (cache) {
        families.push_back(single("vellgard_session_cache_hits_total", "Lookups answered from the session cache.",
                                  MetricType::Counter, static_cast<double>(cache->hits)));
        families.push_back(single("vellgard_session_cache_misses_total",
                                  "Lookups read from the store: not cached, or the cache not vouched for.",
                                  MetricType::Counter, static_cast<double>(cache->misses)));
        families.push_back(single("vellgard_session_cache_entries", "Sessions held by the session cache.",
                                  MetricType::Gauge, static_cast<double>(cache->entries)));
        families.push_back(single("vellgard_session_cache_bytes", "Bytes held by the session cache.", MetricType::Gauge,
                                  static_cast<double>(cache->bytes)));
        // Built by hand because single() makes one unlabelled sample, while this family needs one
        // per cause. It is appended even if `resets` is empty, and then has no samples.
        prometheus::MetricFamily resets{"vellgard_session_cache_resets_total",
                                        "Times the session cache was emptied, by cause.", MetricType::Counter, {}};
        for (const auto& [cause, count] : cache->resets) {
            prometheus::ClientMetric metric;
            metric.label.push_back({"cause", std::string(cause)});
            metric.counter.value = static_cast<double>(count);
            resets.metric.push_back(std::move(metric));
        }
        families.push_back(std::move(resets));
        // Absent until there is a lag to report, since a 0 would claim that the watch is up to
        // date.
        if (cache->lag_seconds) {
            families.push_back(single("vellgard_session_watch_lag_seconds",
                                      "Now minus the store time of the last change the watch delivered.",
                                      MetricType::Gauge, *cache->lag_seconds));
        }
    }
    // Read once, so the process values below come from the same reading. Their names are the
    // conventional ones of Prometheus client libraries, without the service's prefix, so that
    // common dashboards find them.
    const ProcessFacts process = process_.read();
    families.push_back(single("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                              MetricType::Counter, process.cpu_seconds));
    families.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge,
                              process.resident_bytes));
    families.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                              process.open_fds));
    families.push_back(single("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                              process.max_fds));
    families.push_back(single("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                              process.start_time_seconds));
    // Families are written in the order of the vector: the registered ones first, then those
    // appended above.
    return prometheus::TextSerializer().Serialize(families);
}

}  // namespace vellgard
