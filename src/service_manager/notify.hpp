#pragma once
// State changes told to the service manager (systemd's notification protocol). Each call queues
// one datagram for NOTIFY_SOCKET when the variable is set and does nothing otherwise; they are
// sent in order by a thread of their own, so that a manager slow to take them holds up nothing
// else. A failed send is ignored, since the service goes on either way.
#include <chrono>

namespace vellgard::service_manager {

// Once the service listens, and again when a reload has finished.
void notify_ready();
// When a stop begins (the service then finishes what it has and ends).
void notify_stopping();
// When a reload begins; notify_ready() ends it. Carries the monotonic time that systemd wants
// with it.
void notify_reloading();

// Waits until every notification queued so far is sent, at most `most`: before the process ends.
void flush_notifications(std::chrono::milliseconds most);

}  // namespace vellgard::service_manager
