#include "service_manager/notify.hpp"

#include <string>

#include <time.h>

#include <systemd/sd-daemon.h>

namespace vellgard::service_manager {

namespace {

// unset_environment 0: later notifications go to the same socket.
void notify(const char* state) { (void)sd_notify(0, state); }

}  // namespace

void notify_ready() { notify("READY=1"); }

void notify_stopping() { notify("STOPPING=1"); }

void notify_reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    notify(("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
}

}  // namespace vellgard::service_manager
