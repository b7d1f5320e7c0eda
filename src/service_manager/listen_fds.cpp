/*
 * Checks each descriptor the service manager handed over and returns them in ascending order, or
 * the text of the first fault, with no partial list.
 */
#include "service_manager/listen_fds.hpp"

#include <sys/socket.h>

#include <systemd/sd-daemon.h>

#include "common/text.hpp"

namespace vellgard::service_manager {

std::variant<std::vector<int>, std::string> inherited_sockets() {
    const int count = sd_listen_fds(1);
    // A failure comes back as a negative errno, so the sign is turned for os_error_text.
    if (count < 0) return "cannot take the sockets passed by the service manager: " + os_error_text(-count);
    std::vector<int> fds;
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0)
            return "descriptor " + std::to_string(fd) +
                   " passed by the service manager is not a listening stream socket";
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace vellgard::service_manager
