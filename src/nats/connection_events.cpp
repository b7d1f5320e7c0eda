#include "nats/connection_events.hpp"

#include <string>

#include "logger/logger.hpp"
#include "nats/log_redaction.hpp"
#include "nats/server_url.hpp"

namespace vellgard {
namespace {

constexpr std::string_view kTarget = "nats";

std::string connected_url(natsConnection* nc) {
    char url[256] = {};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK || url[0] == '\0') return "the server";
    return url;
}

ConnectionEvents& events_of(void* closure) { return **static_cast<EventsReference*>(closure); }

bool closing(void* closure) { return events_of(closure).closing.load(); }

// Runs on nats.c's threads: nothing may escape into C.
template <class Message>
void log_event(void* closure, logging::Level level, Message message) noexcept {
    if (closing(closure)) return;
    try {
        logging::log(level, kTarget, message());
    } catch (...) {
    }
}

// The replies to what was sent before the loss went with the connection (the server sends a
// reply to the connection that asked): their requests fail now rather than by the time-out.
// What is sent from now on waits in nats.c's buffer for the reconnection, until the grace ends.
void fail_lost_requests(ConnectionEvents& events) noexcept {
    try {
        if (const auto inbox = events.watched()) {
            inbox->link_lost();
            inbox->fail_all_lost();
            if (const auto since = events.link.down_since()) inbox->fail_all_after(*since + kOutageGrace);
        }
    } catch (...) {
    }
}

void on_disconnected(natsConnection*, void* closure) {
    events_of(closure).link.lost(LinkClock::now());
    fail_lost_requests(events_of(closure));
    log_event(closure, logging::Level::Info, [] { return std::string("disconnected from the server"); });
}

void on_reconnected(natsConnection* nc, void* closure) {
    events_of(closure).link.restored();
    try {
        if (const auto inbox = events_of(closure).watched()) {
            inbox->fail_all_after(std::nullopt);
            inbox->link_restored();
        }
    } catch (...) {
    }
    log_event(closure, logging::Level::Info, [nc] { return "reconnected to " + redact_url(connected_url(nc)); });
}

void on_closed(natsConnection*, void* closure) {
    log_event(closure, logging::Level::Info, [] { return std::string("connection closed"); });
    delete static_cast<EventsReference*>(closure);
}

// A refused publish or subscribe fails every request that needs it: reported once per subject
// pattern and interval, in the form of the other errors.
void on_permission_error(natsConnection* nc, void* closure) noexcept {
    ConnectionEvents& events = events_of(closure);
    if (events.closing.load()) return;
    try {
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        const auto line = events.permissions.admit((text != nullptr && *text != '\0') ? text : "Permissions Violation",
                                                    PermissionLog::Clock::now());
        if (line) logging::log(logging::Level::Error, kTarget, "error: " + *line);
    } catch (...) {
    }
}

void on_async_error(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
    if (status == NATS_NOT_PERMITTED) return on_permission_error(nc, closure);
    const auto level = status == NATS_SLOW_CONSUMER ? logging::Level::Warn : logging::Level::Error;
    log_event(closure, level, [nc, status] {
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        // The server names the subject it refused, and a bucket's subjects end in a session id.
        return "error: " + redact_session_keys((text != nullptr && *text != '\0') ? text : natsStatus_GetText(status));
    });
}

}  // namespace

bool outage_outlasted_grace(std::optional<LinkClock::time_point> down_since, LinkClock::time_point now) {
    return down_since && now - *down_since > kOutageGrace;
}

void ConnectionEvents::watch(const std::shared_ptr<ReplyInbox>& inbox) {
    std::lock_guard lock(mutex_);
    inbox_ = inbox;
}

std::shared_ptr<ReplyInbox> ConnectionEvents::watched() const {
    std::lock_guard lock(mutex_);
    return inbox_.lock();
}

void LinkState::lost(LinkClock::time_point at) noexcept {
    LinkClock::rep up = kUp;
    down_since_.compare_exchange_strong(up, at.time_since_epoch().count());
}

void LinkState::restored() noexcept { down_since_.store(kUp); }

std::optional<LinkClock::time_point> LinkState::down_since() const noexcept {
    const LinkClock::rep since = down_since_.load();
    if (since == kUp) return std::nullopt;
    return LinkClock::time_point(LinkClock::duration(since));
}

natsStatus install_connection_events(natsOptions* options, EventsReference* reference) {
    natsStatus status = natsOptions_SetDisconnectedCB(options, on_disconnected, reference);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, reference);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, reference);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_async_error, reference);
    return status;
}

}  // namespace vellgard
