#pragma once
// What the service does on SIGTERM, SIGINT and SIGHUP when the environment asks for more than
// their default actions: a draining stop and a reload of the settings.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/startup_error.hpp"
#include "config/iso_duration.hpp"
#include "main/request_context.hpp"
#include "nats/settings.hpp"

namespace vellgard {

class HttpListener;
class Metrics;

inline constexpr const char* kShutdownGraceVariable = "VELLGARD_SHUTDOWN_GRACE";
inline constexpr const char* kReloadOnHupVariable = "VELLGARD_RELOAD_ON_HUP";

struct LifecycleSettings {
    // Set: SIGTERM and SIGINT stop accepting and give the work under way this long to finish.
    std::optional<std::chrono::milliseconds> shutdown_grace;
    std::string shutdown_grace_text;  // as given, for the log
    // SIGHUP reloads the configuration file.
    bool reload_on_hup = false;

    bool any() const { return shutdown_grace || reload_on_hup; }
};

// Pure: the span of a duration of days, hours, minutes and seconds; none for one with years or
// months (whose length depends on the date), or longer than a day.
std::optional<std::chrono::milliseconds> grace_span(const IsoDuration& duration);

// Pure: the settings from the variables; with neither set, `any()` is false.
std::variant<LifecycleSettings, StartupError> read_lifecycle_settings(const Environment& env);

// The settings that a reload of `config_file` gives, or the loader's message. Reads the file, and
// the key files that the environment names.
std::variant<RequestSettings, std::string> load_request_settings(const std::string& config_file,
                                                                 const Environment& env);

// What the serving process has that its signals act on.
struct ServingParts {
    std::vector<std::shared_ptr<HttpListener>> listeners;
    std::shared_ptr<std::atomic<std::size_t>> refreshes_in_flight;
    std::shared_ptr<AuthSettings> auth_settings;
    std::string config_file;
    // Told of every reload and the key it brings; null while the metrics are off.
    std::shared_ptr<Metrics> metrics = nullptr;
};

// The JWS "alg" of the tokens and the "kid" of the key that signs them (empty for HS256).
std::pair<std::string_view, std::string_view> signing_key_of(const TokenSettings& tokens);

// The signals that the settings take over, caught from the moment watch_signals returns (before
// the listeners start and before READY=1) and kept until serve_until_stopped acts on them: a
// SIGHUP while the service manager is slow to take READY=1 is a reload, not the end.
struct SignalWatch;
// With `socket_files` (Unix sockets made) but no draining stop, SIGTERM and SIGINT are taken too:
// the files are removed, then the signal ends the process as its default action would.
// None when nothing takes over a signal (their default actions stay).
std::shared_ptr<SignalWatch> watch_signals(boost::asio::io_context& io, const LifecycleSettings& settings,
                                           bool socket_files);

// Serves until the process is ended: without a watch by the signals' default actions; otherwise
// on this thread, reloading on SIGHUP and draining on SIGTERM or SIGINT, after which the process
// ends with status 0 when everything finished, 1 when the grace ran out (without the draining
// stop, SIGTERM and SIGINT end it as said above).
[[noreturn]] void serve_until_stopped(const LifecycleSettings& settings, std::shared_ptr<SignalWatch> watch,
                                      ServingParts parts);

}  // namespace vellgard
