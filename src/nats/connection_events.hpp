#pragma once
// The connection's events (lost, restored, closed, asynchronous errors) logged with the target
// "nats". A refused publish or subscribe is reported through the permission log. The instant the
// connection was lost is kept for the request path, which stops waiting for a server that has
// been away too long.
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include <nats/nats.h>

#include "nats/permission_log.hpp"
#include "nats/reply_inbox.hpp"

namespace vellgard {

using LinkClock = std::chrono::steady_clock;

// How long a lost connection may take to come back before requests stop waiting for it. Above
// the half second between reconnection attempts and its jitter (see connect_nats), so that a
// quick restart of the server costs no request.
inline constexpr std::chrono::milliseconds kOutageGrace{1000};

// Whether a connection lost at `down_since` (nothing: it is up) has been away longer than
// kOutageGrace at `now`.
bool outage_outlasted_grace(std::optional<LinkClock::time_point> down_since, LinkClock::time_point now);

// Since when the connection has been lost: written by nats.c's callbacks on its threads, read by
// any thread.
class LinkState {
public:
    // The first loss counts until the connection is restored.
    void lost(LinkClock::time_point at) noexcept;
    void restored() noexcept;
    std::optional<LinkClock::time_point> down_since() const noexcept;

private:
    static constexpr LinkClock::rep kUp = std::numeric_limits<LinkClock::rep>::min();
    std::atomic<LinkClock::rep> down_since_{kUp};
};

// Shared by the connection and nats.c's event callbacks. Events of our own close are not logged:
// a failed start-up ends with its own report, not with the client's farewell.
struct ConnectionEvents {
    std::atomic<bool> closing{false};
    PermissionLog permissions;
    LinkState link;

    // The requests whose replies a loss takes with it, once the inbox exists.
    void watch(const std::shared_ptr<ReplyInbox>& inbox);
    std::shared_ptr<ReplyInbox> watched() const;

private:
    mutable std::mutex mutex_;
    std::weak_ptr<ReplyInbox> inbox_;
};

// nats.c's closure of the callbacks: a reference that the closed callback, nats.c's last call
// (never made after a failed connect, when the caller deletes it), gives back.
using EventsReference = std::shared_ptr<ConnectionEvents>;

// Sets the callbacks on `options`, all with `reference` as their closure.
natsStatus install_connection_events(natsOptions* options, EventsReference* reference);

}  // namespace vellgard
