#pragma once
// Where the auth listener listens: the sockets the service manager passed, else the addresses of
// VELLGARD_LISTEN, else 0.0.0.0:3000.
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/startup_error.hpp"
#include "http/listen_address.hpp"
#include "http/listener.hpp"
#include "nats/settings.hpp"

namespace vellgard {

struct ListenPlan {
    std::vector<int> inherited;
    // Names already resolved. Empty (and nothing inherited): 0.0.0.0:3000.
    std::vector<std::variant<boost::asio::ip::tcp::endpoint, UnixListenAddress>> addresses;
};

// Read before anything connects, so that a bad value ends start-up early.
std::variant<ListenPlan, StartupError> plan_listening(const Environment& env = process_environment);

// Binds (or adopts) one listener per address, made by `make`, and logs the listening line of
// each; the listeners are not started.
std::variant<std::vector<std::shared_ptr<HttpListener>>, StartupError> open_listeners(
    const ListenPlan& plan, const std::function<std::shared_ptr<HttpListener>()>& make);

// Whether the plan makes Unix socket files, which a termination signal removes before the process
// ends (see watch_signals).
bool makes_socket_files(const ListenPlan& plan);

}  // namespace vellgard
