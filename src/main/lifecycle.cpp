/*
 * Turns signals into a settings reload, a draining stop or a plain end of the process.
 * watch_signals registers them with asio, whose handler only puts the number into a mailbox; the
 * thread inside serve_until_stopped takes it out and acts, so the file reads and waits happen away
 * from the io_context's handler. A reload replaces the shared settings only after a complete load.
 * A drain polls the listeners and the shared refresh counter until both reach zero or the grace is
 * over. Both ways of stopping end the process themselves and never return to the loop.
 */
#include "main/lifecycle.hpp"

#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "config/config.hpp"
#include "http/listener.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "main/startup_settings.hpp"
#include "main/token.hpp"
#include "service_manager/notify.hpp"

namespace vellgard {
namespace asio = boost::asio;

namespace {

// Inclusive upper bound: a grace of exactly 86,400,000 ms is still accepted by grace_span.
constexpr std::chrono::milliseconds kLongestGrace = std::chrono::hours(24);
// How long the end of a stop waits for the manager to take the notifications.
constexpr std::chrono::milliseconds kNotificationFlush{1000};
// How often a drain looks whether anything is left.
constexpr std::chrono::milliseconds kDrainLook{10};

// "1 connection", "2 connections"
std::string counted(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// The signals, from the thread that asio's handler runs on to the one that acts on them.
class SignalMailbox {
public:
    // The lock is released before notify_one, so the woken thread does not run straight into a
    // held mutex.
    void put(int signal) {
        {
            std::lock_guard lock(mutex_);
            signals_.push_back(signal);
        }
        arrived_.notify_one();
    }
    // Blocks until a signal is there and hands them out in order of arrival. The predicate covers
    // spurious wake-ups and signals put before the call, so an early one is not lost.
    int take() {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !signals_.empty(); });
        const int signal = signals_.front();
        signals_.pop_front();
        return signal;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<int> signals_;
};

// An async_wait delivers one signal only, so the handler arms the next wait itself. An error, as
// when the set is cancelled or destroyed, ends the chain before the mailbox is touched. Both
// references must outlive the pending wait; SignalWatch keeps the two together for that.
void listen_for(asio::signal_set& signals, SignalMailbox& mailbox) {
    signals.async_wait([&signals, &mailbox](const boost::system::error_code& ec, int signal) {
        if (ec) return;
        mailbox.put(signal);
        listen_for(signals, mailbox);
    });
}

[[noreturn]] void end_process(int status) {
    // Socket files of this process go with it (a stop that ends here ends through no other path).
    remove_socket_files();
    // std::_Exit runs no destructors and no atexit handlers, so buffered output has to be flushed
    // by hand before it.
    logging::flush_output();
    // STOPPING=1 reaches a manager that takes it; one that does not delays the end this long at most.
    service_manager::flush_notifications(kNotificationFlush);
    std::_Exit(status);
}

// Without the draining stop: the socket files go, then the signal ends the process as its
// default action does.
[[noreturn]] void end_by_signal(int signal) {
    remove_socket_files();
    // The default action must be back before the raise; otherwise asio's handler would catch the
    // signal again and merely queue it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    std::_Exit(128 + signal);  // not reached: the default action of SIGTERM and SIGINT ends the process
}

double unix_seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs on the thread of serve_until_stopped, so signals that arrive meanwhile wait in the mailbox.
// A failed load is counted and logged, and the settings in use are left untouched.
void reload(const ServingParts& parts) {
    service_manager::notify_reloading();
    auto loaded = load_request_settings(parts.config_file, process_environment);
    if (parts.metrics) parts.metrics->reloaded(std::holds_alternative<RequestSettings>(loaded), unix_seconds_now());
    if (auto* settings = std::get_if<RequestSettings>(&loaded)) {
        for (const auto& key : settings->tokens.keys) {
            if (!key.warning.empty()) logging::warn(key.warning);
        }
        // Must come before the replace below: the key is read from the loaded settings, which are
        // moved away there.
        if (parts.metrics) {
            const auto [alg, kid] = signing_key_of(settings->tokens);
            parts.metrics->signing_key(alg, kid);
        }
        parts.auth_settings->replace(std::move(*settings));
        logging::info("Configuration reloaded from " + parts.config_file);
    } else {
        logging::error("Configuration not reloaded, the settings stay as they were: " + std::get<std::string>(loaded));
    }
    // Sent after a failed load too, because the manager was told of the reload in either case and
    // waits for its end.
    service_manager::notify_ready();
}

std::size_t open_connections(const ServingParts& parts) {
    std::size_t open = 0;
    for (const auto& listener : parts.listeners) open += listener->open_connections();
    return open;
}

// Returns to nobody: the loop ends the process with 0 once nothing is left, or with 1 at the
// deadline. Signals arriving during the drain stay in the mailbox, so a second SIGTERM does not
// shorten the grace.
[[noreturn]] void drain(const LifecycleSettings& settings, const ServingParts& parts) {
    service_manager::notify_stopping();
    const auto deadline = std::chrono::steady_clock::now() + *settings.shutdown_grace;
    // Counted before wind_down, so the log gives the number at the moment of the stop.
    const std::size_t open_at_stop = open_connections(parts);
    for (const auto& listener : parts.listeners) listener->wind_down();
    logging::info("Stopping: no new connections; " + counted(open_at_stop, "open connection") + " and " +
                  counted(parts.refreshes_in_flight->load(), "refresh write") + " have " +
                  settings.shutdown_grace_text + " to finish");
    for (;;) {
        const std::size_t connections = open_connections(parts);
        const std::size_t refreshes = parts.refreshes_in_flight->load();
        // Tested before the deadline, so a grace of 0 still ends with status 0 when nothing is
        // open; with one connection open it ends with 1 on the first pass.
        if (connections == 0 && refreshes == 0) {
            logging::info("Stopped: every request answered");
            end_process(0);
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            logging::warn("Stopped at the end of the shutdown grace: abandoned " + counted(connections, "connection") +
                          " and " + counted(refreshes, "refresh write"));
            end_process(1);
        }
        // The sleep never passes the deadline: with 3 ms left it lasts 3 ms, not 10.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kDrainLook, deadline - now));
    }
}

}  // namespace

// The first key is the one reported. The kid is a view into `tokens`, which must stay alive and
// unmoved while the result is used.
std::pair<std::string_view, std::string_view> signing_key_of(const TokenSettings& tokens) {
    if (tokens.keys.empty()) return {"HS256", {}};
    return {alg_name(tokens.keys.front().algorithm), tokens.keys.front().kid};
}

std::optional<std::chrono::milliseconds> grace_span(const IsoDuration& duration) {
    if (duration.year != 0.0f || duration.month != 0.0f) return std::nullopt;
    // Summed in double and rounded to whole milliseconds: 1 minute 30 seconds gives 90.0, then
    // 90000 ms. One day gives 86,400,000 ms and passes; one second more is refused.
    const double seconds = double(duration.day) * 86400.0 + double(duration.hour) * 3600.0 +
                           double(duration.minute) * 60.0 + double(duration.second);
    // Infinite and NaN values must be stopped here, as llround has no defined result for them.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds * 1000.0 > double(kLongestGrace.count()))
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

std::variant<LifecycleSettings, StartupError> read_lifecycle_settings(const Environment& env) {
    LifecycleSettings settings;
    if (auto grace = env(kShutdownGraceVariable)) {
        // Built before the value is moved into shutdown_grace_text further down.
        const std::string invalid = "invalid " + std::string(kShutdownGraceVariable) + " \"" + *grace + "\"";
        auto parsed = parse_iso_duration(*grace);
        if (const auto* error = std::get_if<DurationParseError>(&parsed)) return StartupError{invalid, {to_message(*error)}};
        settings.shutdown_grace = grace_span(std::get<IsoDuration>(parsed));
        // An unusable span is an error rather than an empty grace, since an empty grace means that
        // no draining stop was asked for.
        if (!settings.shutdown_grace)
            return StartupError{invalid, {"expected from 0 seconds to 1 day, without years or months"}};
        settings.shutdown_grace_text = std::move(*grace);
    }
    if (const auto reload = env(kReloadOnHupVariable)) {
        // Only these two exact texts pass; an empty value or "true" stops the start-up.
        if (*reload != "0" && *reload != "1")
            return StartupError{std::string(kReloadOnHupVariable) + " must be 0 or 1", {}};
        settings.reload_on_hup = *reload == "1";
    }
    return settings;
}

std::variant<RequestSettings, std::string> load_request_settings(const std::string& config_file,
                                                                 const Environment& env) {
    auto loaded = load_config(config_file);
    if (auto* message = std::get_if<std::string>(&loaded)) return std::move(*message);
    // The access rules' file is read again; the other site settings come out as they were.
    RequestSettingsRead read = read_request_settings(std::move(std::get<Config>(loaded).auth), env);
    // Only the first fault is reported, joined into one line for the log.
    if (!read.faults.empty()) return one_line(read.faults.front());
    return std::move(read.settings);
}

// The set is declared after the mailbox and so destroyed first, which keeps the mailbox alive as
// long as the set that feeds it.
struct SignalWatch {
    explicit SignalWatch(asio::io_context& io) : signals(io) {}
    SignalMailbox mailbox;
    asio::signal_set signals;
};

std::shared_ptr<SignalWatch> watch_signals(asio::io_context& io, const LifecycleSettings& settings,
                                           bool socket_files) {
    if (!settings.any() && !socket_files) return nullptr;
    auto watch = std::make_shared<SignalWatch>(io);
    // Socket files alone are reason enough to catch these two, because the default action would
    // end the process and leave the files behind.
    if (settings.shutdown_grace || socket_files) {
        watch->signals.add(SIGTERM);
        watch->signals.add(SIGINT);
    }
    if (settings.reload_on_hup) watch->signals.add(SIGHUP);
    listen_for(watch->signals, watch->mailbox);
    return watch;
}

void serve_until_stopped(const LifecycleSettings& settings, std::shared_ptr<SignalWatch> watch, ServingParts parts) {
    if (!watch) {
        // Serving goes on in the workers until the process is ended.
        for (;;) pause();
    }
    for (;;) {
        const int signal = watch->mailbox.take();
        // Only the reload comes back for the next signal. What else arrives is SIGTERM or SIGINT,
        // and the configured grace decides between draining and ending at once.
        if (signal == SIGHUP) {
            reload(parts);
        } else if (settings.shutdown_grace) {
            drain(settings, parts);
        } else {
            end_by_signal(signal);
        }
    }
}

}  // namespace vellgard
