/*
 * Runs the start-up readers one after another and gathers what they return: values go into the
 * settings, faults are appended in call order, and a failing reader does not stop the next
 * independent one. The request settings are read as a group of their own, once the configuration
 * file has loaded, because they need its `auth`.
 */
#include "main/startup_settings.hpp"

#include <utility>

#include "main/access_log.hpp"
#include "main/refresh_interval.hpp"
#include "main/store_timeout.hpp"
#include "main/token.hpp"
#include "metrics/metrics_route.hpp"
#include "session_cache/cache_size.hpp"
#include "site_access/site_access_settings.hpp"

#ifndef VELLGARD_NATS_HOST
#define VELLGARD_NATS_HOST "localhost"
#endif

namespace vellgard {

namespace {

// A reader's value into `into`, or its fault onto `faults`; true when it read.
template <typename T, typename Value>
bool take(std::variant<Value, StartupError> read, T& into, std::vector<StartupError>& faults) {
    // On a fault `into` keeps the value it had, so a caller that must not go on with a default has
    // to look at the returned flag.
    if (auto* error = std::get_if<StartupError>(&read)) {
        faults.push_back(std::move(*error));
        return false;
    }
    into = std::get<Value>(std::move(read));
    return true;
}

}  // namespace

const char* service_nats_url() { return "nats://" VELLGARD_NATS_HOST ":4222"; }

RequestSettingsRead read_request_settings(Auth auth, const Environment& env) {
    RequestSettingsRead read;
    take(read_token_settings(auth, env), read.settings.tokens, read.faults);
    take(read_refresh_interval(env, auth, SystemClock().now()), read.settings.refresh_interval, read.faults);
    take(read_site_access(env), read.settings.site, read.faults);
    // Moved last, because the token and refresh readers above still need `auth`.
    read.settings.auth = std::move(auth);
    return read;
}

StartupSettings read_startup_settings(const std::string& config_file, const Environment& env) {
    StartupSettings read{load_config(config_file),
                         logging::parse_format(env(logging::kFormatVariable).value_or("")), {}, {}, {}};
    std::vector<StartupError>& faults = read.faults;
    // The loader's message stays in `config`, and a bad log format in `log_format`; neither is
    // copied to `faults`, so an empty `faults` alone does not mean that everything was read.
    if (const auto* config = std::get_if<Config>(&read.config)) {
        RequestSettingsRead request = read_request_settings(config->auth, env);
        read.request = std::move(request.settings);
        for (auto& fault : request.faults) faults.push_back(std::move(fault));
    }
    ServiceSettings& service = read.service;
    take(read_cache_size(env), service.cache_bytes, faults);
    if (const auto address = env(kMetricsAddressVariable)) {
        auto parsed = parse_metrics_address(*address);
        if (const auto* error = std::get_if<std::string>(&parsed)) {
            faults.push_back(StartupError{*error, {}});
        } else {
            service.metrics_endpoint = std::get<boost::asio::ip::tcp::endpoint>(parsed);
        }
    }
    take(read_lifecycle_settings(env), service.lifecycle, faults);
    take(plan_listening(env), service.listen_plan, faults);
    NatsSettings nats;
    const bool nats_read = take(read_nats_settings(env, service_nats_url()), nats, faults);
    // The window is compared with the time-out, so it is read only after a good time-out.
    if (take(read_store_timeout(env), service.store_timeout, faults)) {
        std::optional<std::chrono::milliseconds> silence;
        take(read_store_silence(env, service.store_timeout), silence, faults);
        nats.request_timeout = service.store_timeout;
        nats.silence_window = silence;
    }
    // Done after the block above so that the moved settings carry both spans.
    if (nats_read) service.nats = std::move(nats);
    take(read_access_log(env), service.access_log, faults);
    return read;
}

}  // namespace vellgard
