#pragma once
// State changes told to the service manager (systemd's notification protocol). Each call sends
// one datagram to NOTIFY_SOCKET when the variable is set and does nothing otherwise; a failed
// send is ignored, since the service goes on either way.
namespace vellgard::service_manager {

// Once the service listens, and again when a reload has finished.
void notify_ready();
// When a stop begins (the service then finishes what it has and ends).
void notify_stopping();
// When a reload begins; notify_ready() ends it. Carries the monotonic time that systemd wants
// with it.
void notify_reloading();

}  // namespace vellgard::service_manager
