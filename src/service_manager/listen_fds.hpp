#pragma once
// The listening sockets that the service manager passed to this process (socket activation:
// LISTEN_PID names this process and LISTEN_FDS counts the descriptors from 3 on).
#include <string>
#include <variant>
#include <vector>

namespace vellgard::service_manager {

// The descriptors, none when nothing was passed; the text of the fault when one of them is not a
// listening stream socket. The variables are removed, so that nothing started later takes them.
std::variant<std::vector<int>, std::string> inherited_sockets();

}  // namespace vellgard::service_manager
