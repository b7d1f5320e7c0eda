#pragma once
// How to reach and authenticate to the NATS server: read from the environment under the names
// the NATS command-line tools use, and checked.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/environment.hpp"
#include "common/startup_error.hpp"

namespace vellgard {

// How long a request on the connection waits for its reply, unless the settings say otherwise.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{5000};

struct NatsSettings {
    // The servers as given (they may carry credentials); never printed, see `shown`.
    std::vector<std::string> servers;
    // The servers for messages and logs, passwords and tokens masked.
    std::string shown;
    // A tls:// server or a CA or client certificate: TLS towards every server of the list.
    bool secure = false;
    std::string user;      // NATS_USER with NATS_PASSWORD
    std::string password;  // NATS_PASSWORD
    std::string token;     // NATS_USER alone
    std::string creds_file;
    std::string nkey_file;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // How long each request waits for its reply (the service's VELLGARD_STORE_TIMEOUT).
    std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
    // Lookups waiting this long with no reply of any kind make the store silent (the service's
    // VELLGARD_STORE_SILENCE, nats/store_silence.hpp); none: no such watch.
    std::optional<std::chrono::milliseconds> silence_window = std::nullopt;
};

// Pure: the settings from the variables, `default_url` when NATS_URL is unset. With none of the
// variables set the result connects exactly as `default_url` alone always has.
std::variant<NatsSettings, StartupError> read_nats_settings(const Environment& env, const std::string& default_url);

// Pure: whether connecting signs the server's nonce (an NKey or a credentials file).
bool signs_nonce(const NatsSettings& settings);

}  // namespace vellgard
