#include "main/settings_check.hpp"

#include <nats/nats.h>

#include "common/date_time.hpp"
#include "config/config.hpp"
#include "logger/log_format.hpp"
#include "main/access_log.hpp"
#include "main/lifecycle.hpp"
#include "main/listeners.hpp"
#include "main/refresh_interval.hpp"
#include "main/store_timeout.hpp"
#include "main/token.hpp"
#include "metrics/metrics_route.hpp"
#include "nats/client_options.hpp"

#ifndef VELLGARD_NATS_HOST
#define VELLGARD_NATS_HOST "localhost"
#endif

namespace vellgard {

const char* service_nats_url() { return "nats://" VELLGARD_NATS_HOST ":4222"; }

SettingsCheck check_settings(const std::string& config_file, const Environment& env) {
    SettingsCheck check;
    const auto fault = [&check](const StartupError& error) { check.errors.push_back(one_line(error)); };

    auto loaded = load_config(config_file);
    if (const auto* message = std::get_if<std::string>(&loaded)) {
        check.errors.push_back("cannot load " + config_file + ": " + *message);
    } else {
        const Auth& auth = std::get<Config>(loaded).auth;
        const auto tokens = read_token_settings(auth, env);
        if (const auto* error = std::get_if<StartupError>(&tokens)) {
            fault(*error);
        } else {
            for (const auto& key : std::get<TokenSettings>(tokens).keys) {
                if (!key.warning.empty()) check.warnings.push_back(key.warning);
            }
        }
        const auto interval = read_refresh_interval(env, auth, SystemClock().now());
        if (const auto* error = std::get_if<StartupError>(&interval)) fault(*error);
    }
    const auto format = logging::parse_format(env(logging::kFormatVariable).value_or(""));
    if (const auto* error = std::get_if<std::string>(&format)) check.errors.push_back(*error);
    if (const auto metrics = env(kMetricsAddressVariable)) {
        const auto parsed = parse_metrics_address(*metrics);
        if (const auto* error = std::get_if<std::string>(&parsed)) check.errors.push_back(*error);
    }
    const auto lifecycle = read_lifecycle_settings(env);
    if (const auto* error = std::get_if<StartupError>(&lifecycle)) fault(*error);
    const auto listening = plan_listening(env);
    if (const auto* error = std::get_if<StartupError>(&listening)) fault(*error);
    const auto nats = read_nats_settings(env, service_nats_url());
    if (const auto* error = std::get_if<StartupError>(&nats)) {
        fault(*error);
    } else {
        // The files the variables name, read as the connect reads them; nothing is sent.
        natsOptions* options = nullptr;
        if (natsOptions_Create(&options) == NATS_OK) {
            if (const auto refused = apply_nats_settings(std::get<NatsSettings>(nats), options)) fault(*refused);
            natsOptions_Destroy(options);
        }
    }
    const auto timeout = read_store_timeout(env);
    if (const auto* error = std::get_if<StartupError>(&timeout)) {
        fault(*error);
    } else {
        const auto silence = read_store_silence(env, std::get<std::chrono::milliseconds>(timeout));
        if (const auto* refused = std::get_if<StartupError>(&silence)) fault(*refused);
    }
    const auto access_log = read_access_log(env);
    if (const auto* error = std::get_if<StartupError>(&access_log)) fault(*error);
    return check;
}

}  // namespace vellgard
