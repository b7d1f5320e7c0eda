#pragma once
// What start-up reads before it connects: the configuration file and the variables, each by its
// reader, in start-up's order. Listed here once: start-up reports the first fault and ends, a
// reload reads the request settings again, `vellgard-session check` names every fault at once.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/startup_error.hpp"
#include "config/config.hpp"
#include "logger/log_format.hpp"
#include "main/lifecycle.hpp"
#include "main/listeners.hpp"
#include "main/request_context.hpp"
#include "nats/settings.hpp"

namespace vellgard {

// The built-in NATS address, unless NATS_URL names others.
const char* service_nats_url();

// The settings a request is decided with: `auth` and what the variables add to it (how tokens
// are signed, the refresh interval, the site settings; the key files and the access rules' file
// are read). Every reader runs; `settings` is whole only when `faults` is empty.
struct RequestSettingsRead {
    RequestSettings settings;
    std::vector<StartupError> faults;
};
RequestSettingsRead read_request_settings(Auth auth, const Environment& env);

// The rest of what start-up reads before it connects.
struct ServiceSettings {
    std::optional<std::size_t> cache_bytes;
    std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint;
    LifecycleSettings lifecycle;
    ListenPlan listen_plan;
    // With the store's time-out and silence window; none when the NATS variables have a fault.
    std::optional<NatsSettings> nats;
    std::chrono::milliseconds store_timeout{};
    bool access_log = false;
};

struct StartupSettings {
    // The configuration file, or the loader's message; without it no request setting is read.
    std::variant<Config, std::string> config;
    // The log format, or its fault (it shapes the configuration print, and is reported after it).
    std::variant<logging::Format, std::string> log_format;
    RequestSettings request;
    ServiceSettings service;
    // Every other reader's fault, in start-up's order; the settings are whole only without any.
    std::vector<StartupError> faults;
};

// Every reader runs, so that each fault is named at once (start-up stops at the first).
StartupSettings read_startup_settings(const std::string& config_file, const Environment& env);

}  // namespace vellgard
