#pragma once
// The connection's events (lost, restored, closed, asynchronous errors) logged with the target
// "nats". A refused publish or subscribe is reported through the permission log.
#include <atomic>

#include <nats/nats.h>

#include "nats/permission_log.hpp"

namespace vellgard {

// Shared with nats.c's event callbacks. Events of our own close are not logged: a failed
// start-up ends with its own report, not with the client's farewell. nats.c calls the closed
// callback last (and never after a failed connect), so that callback frees it.
struct ConnectionEvents {
    std::atomic<bool> closing{false};
    PermissionLog permissions;
};

// Sets the callbacks on `options`, all with `events` as their closure.
natsStatus install_connection_events(natsOptions* options, ConnectionEvents* events);

}  // namespace vellgard
