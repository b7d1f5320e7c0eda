#include "main/startup.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "args/opts.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "http/listener.hpp"
#include "logger/logger.hpp"
#include "main/access_log.hpp"
#include "main/auth_route.hpp"
#include "main/lifecycle.hpp"
#include "main/listeners.hpp"
#include "main/request_context.hpp"
#include "main/startup_settings.hpp"
#include "main/store_timeout.hpp"
#include "main/workers.hpp"
#include "metrics/metrics.hpp"
#include "metrics/metrics_route.hpp"
#include "nats/connection.hpp"
#include "nats/settings.hpp"
#include "service_manager/notify.hpp"
#include "session_cache/watched_cache.hpp"
#include "session_store/session_bucket.hpp"


namespace vellgard {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kBucket = "sessions";

// Builds configured with VELLGARD_BENCHMARKS only: VELLGARD_BENCH_DIRECT_GET=1 reads even a
// replicated bucket by direct get, so that bench/run.sh can measure what the leader read costs
// (0 or unset: the usual choice). Other builds never look at the variable.
std::variant<bool, StartupError> bench_direct_get() {
#ifdef VELLGARD_BENCH_HOOKS
    const char* value = std::getenv("VELLGARD_BENCH_DIRECT_GET");
    if (value == nullptr || std::string_view(value) == "0") return false;
    if (std::string_view(value) == "1") return true;
    return StartupError{"VELLGARD_BENCH_DIRECT_GET must be 0 or 1", {}};
#else
    return false;
#endif
}

int report(const StartupError& error) {
    std::string text = "Error: " + error.text + "\n";
    if (!error.causes.empty()) {
        text += "\nCaused by:\n";
        if (error.causes.size() == 1) {
            text += "    " + error.causes.front() + "\n";
        } else {
            for (std::size_t i = 0; i < error.causes.size(); ++i)
                text += "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
        }
    }
    logging::flush_output();
    std::fputs(text.c_str(), stderr);
    return 1;
}

// Every reply comes through the one NATS connection, read on one strand: beyond two threads
// the requests only move between threads. Measured on 15 cores with nats-server and the load on
// the same host: 2 threads served 47,000 requests/s at 31 us of CPU each, 7 threads 45,000 at 69 us.
constexpr unsigned kMaxWorkers = 2;

// The cores this process may run on: its affinity mask (a container's or systemd's CPUAffinity
// narrows it), not every core the machine has.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Builds configured with VELLGARD_BENCHMARKS only: VELLGARD_BENCH_WORKERS=N (1 to 8) runs N
// serving threads instead of the usual count, so that bench/run.sh can compare counts on one
// machine. Other builds never look at the variable.
std::variant<unsigned, StartupError> bench_workers(unsigned usual) {
#ifdef VELLGARD_BENCH_HOOKS
    const char* value = std::getenv("VELLGARD_BENCH_WORKERS");
    if (value == nullptr) return usual;
    const std::string_view text(value);
    if (text.size() == 1 && text[0] >= '1' && text[0] <= '8') return static_cast<unsigned>(text[0] - '0');
    return StartupError{"VELLGARD_BENCH_WORKERS must be 1 to 8", {}};
#else
    return usual;
#endif
}

// The soft descriptor limit up to the hard one: the HTTP server keeps its connections a
// reserve below it. A limit that cannot be raised stays as it is.
void raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int run_service(std::span<const std::string_view> args) {
    // The runtime comes first, its threads included: a process that cannot have them ends here,
    // before it reads its command line or prints anything. The workers only run the io_context;
    // nothing is posted to it before the NATS connect, and HTTP is served once listening.
    // Half the cores, and never more than kMaxWorkers: the proxy in front and the NATS server
    // usually share the host, and a thread per core spends more on handing work between threads
    // than it gains.
    const auto workers_chosen = bench_workers(std::clamp(usable_cores() / 2, 1u, kMaxWorkers));
    if (const auto* error = std::get_if<StartupError>(&workers_chosen)) return report(*error);
    const unsigned workers_count = std::get<unsigned>(workers_chosen);
    std::unique_ptr<asio::io_context> io;
    try {
        io = std::make_unique<asio::io_context>(static_cast<int>(workers_count));
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    Workers workers(*io, workers_count);

    // A peer that goes away early only fails the write on its connection.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    OptsOutcome parsed = parse_opts(args);
    if (!parsed.opts) {
        std::fputs(parsed.out_text.c_str(), stdout);
        std::fputs(parsed.err_text.c_str(), stderr);
        std::fflush(stdout);
        return parsed.exit_code;
    }

    StartupSettings read = read_startup_settings(parsed.opts->config_file, process_environment);
    // Kept only for a reload.
    std::string config_file = std::move(parsed.opts->config_file);
    parsed.opts.reset();
    if (auto* message = std::get_if<std::string>(&read.config)) return report(StartupError{*message, {}});
    // The log format shapes the configuration print too; its fault is reported after the print.
    if (const auto* format = std::get_if<logging::Format>(&read.log_format)) logging::set_format(*format);
    const Config& config = std::get<Config>(read.config);
    logging::print_config(format_config(config), format_config_json(config));
    if (const auto* error = std::get_if<std::string>(&read.log_format)) return report(StartupError{*error, {}});
    if (!read.faults.empty()) return report(read.faults.front());
    ServiceSettings& service = read.service;

    if (!logging::set_logger()) fatal("Logger should configure properly");
    logging::set_max_level(logging::Level::Info);
    for (const auto& key : read.request.tokens.keys) {
        if (!key.warning.empty()) logging::warn(key.warning);
    }

    // The metrics listener is opt-in.
    const std::optional<asio::ip::tcp::endpoint>& metrics_endpoint = service.metrics_endpoint;
    const LifecycleSettings& lifecycle = service.lifecycle;
    if (!lifecycle.reload_on_hup) config_file.clear();
    HttpLimits auth_limits = kAuthListenerLimits;
    auth_limits.pending_timeout = pending_answer_timeout(service.store_timeout);

    logging::info("Connecting to NATS");
    auto connected = connect_nats(*service.nats, *io);
    if (auto* error = std::get_if<StartupError>(&connected)) return report(*error);

    logging::info("Acquiring session bucket");
    const auto direct_whenever_allowed = bench_direct_get();
    if (auto* error = std::get_if<StartupError>(&direct_whenever_allowed)) return report(*error);
    auto acquired = SessionBucket::acquire(std::get<std::shared_ptr<NatsConnection>>(std::move(connected)), kBucket,
                                           std::get<bool>(direct_whenever_allowed));
    if (auto* error = std::get_if<StartupError>(&acquired)) return report(*error);

    // The settings live until the process ends, or until a reload replaces them.
    const auto interval = read.request.refresh_interval;
    const auto auth_settings = std::make_shared<AuthSettings>(std::move(read.request));
    // The metrics observe the serving path while their listener is on; otherwise nothing does.
    std::shared_ptr<Metrics> metrics;
    if (metrics_endpoint) {
        metrics = std::make_shared<Metrics>(VELLGARD_VERSION, OptionalSeries{.skipped_refreshes = interval.has_value()});
        const auto [alg, kid] = signing_key_of(auth_settings->current()->tokens);
        metrics->signing_key(alg, kid);
    }
    std::shared_ptr<RequestObserver> observer =
        metrics ? std::shared_ptr<RequestObserver>(metrics) : std::make_shared<NoRequestObserver>();
    if (service.access_log) observer = std::make_shared<AccessLogObserver>(std::move(observer));
    const auto cache_bytes = service.cache_bytes;
    const SessionBucket& store = std::get<SessionBucket>(acquired);
    const auto context = std::make_shared<const RequestContext>(
        RequestContext{.session_bucket = store,
                       .auth_settings = auth_settings,
                       .observer = observer,
                       .refresh_memory = interval ? std::make_shared<RefreshMemory>() : nullptr,
                       .session_cache = cache_bytes ? WatchedCache::start(store, *cache_bytes, *io) : nullptr});

    // From here on the signals taken over (by the settings, or to remove socket files) are caught:
    // none may end the process by its default action while the listeners start or while READY=1
    // waits for the manager.
    const auto signal_watch = watch_signals(*io, lifecycle, makes_socket_files(service.listen_plan));

    // Both listeners share one cap, so that scrapers never take the descriptors kept for NATS.
    const auto cap = std::make_shared<ConnectionCap>();
    const auto route = std::make_shared<AuthRoute>(context);
    auto opened = open_listeners(service.listen_plan,
                                 [&] { return HttpListener::make(*io, route, auth_limits, cap, observer); });
    if (auto* error = std::get_if<StartupError>(&opened)) return report(*error);
    const auto servers = std::get<std::vector<std::shared_ptr<HttpListener>>>(std::move(opened));
    std::shared_ptr<HttpListener> metrics_listener;
    if (metrics_endpoint) {
        const SessionBucket& bucket = context->session_bucket;
        ScrapeSources sources{
            .nats = [connection = bucket.connection(), health = bucket.health()] {
                const auto silence = connection->silence();
                return NatsFacts{connection->connected(), connection->reconnects(), connection->pending(),
                                 silence->silent(), silence->silences(), health->lookups_failing()};
            },
            .http = [servers] {
                HttpFacts facts{};
                for (const auto& listener : servers) {
                    facts.open_connections += listener->open_connections();
                    facts.cap_reached += listener->cap_reached();
                }
                return facts;
            },
            .readiness_probe = [bucket, executor = io->get_executor()] { bucket.probe(executor); }};
        if (const auto& cache = context->session_cache) {
            sources.session_cache = [cache = std::weak_ptr<WatchedCache>(cache)] {
                SessionCacheFacts shown;
                const auto held = cache.lock();
                const CacheFacts facts = held ? held->facts() : CacheFacts{};
                shown.hits = facts.hits;
                shown.misses = facts.misses;
                shown.entries = facts.entries;
                shown.bytes = facts.bytes;
                for (const auto& row : kCacheResets)
                    shown.resets.emplace_back(row.label, facts.resets[static_cast<std::size_t>(row.value)]);
                shown.lag_seconds = facts.lag_seconds;
                return shown;
            };
        }
        metrics_listener = HttpListener::make(*io, std::make_shared<MetricsRoute>(metrics, std::move(sources)),
                                              kMetricsListenerLimits, cap);
        if (auto ec = metrics_listener->bind(*metrics_endpoint)) {
            return report(StartupError{"cannot listen for metrics on " + endpoint_text(*metrics_endpoint),
                                       {os_error_text(ec.value())}});
        }
        logging::info("Serving metrics on " + endpoint_text(*metrics_endpoint));
        metrics_listener->start();
    }

    for (const auto& server : servers) server->start();
    service_manager::notify_ready();
    ServingParts parts{servers, context->refreshes_in_flight, auth_settings, std::move(config_file), metrics};
    if (metrics_listener) parts.listeners.push_back(metrics_listener);
    serve_until_stopped(lifecycle, signal_watch, std::move(parts));
}

}  // namespace vellgard
