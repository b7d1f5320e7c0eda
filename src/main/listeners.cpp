/*
 * Decides where to listen, then opens the sockets in a second step. plan_listening gathers
 * inherited descriptors or parsed and resolved addresses without binding anything, and refuses to
 * mix the two sources. open_listeners turns each entry of the plan into a listener from `make`,
 * falling back to the default address when the plan is empty. The first failure ends either step
 * with a StartupError.
 */
#include "main/listeners.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "common/text.hpp"
#include "logger/logger.hpp"
#include "service_manager/listen_fds.hpp"

namespace vellgard {
namespace asio = boost::asio;

namespace {

constexpr unsigned short kListenPort = 3000;
// Logged for the default listener in place of its own address text, so it must be changed together
// with kListenPort.
constexpr std::string_view kListenAddress = "0.0.0.0:3000";
constexpr std::string_view kListeningLine = "Listening for Forward auth request on ";

}  // namespace

std::variant<ListenPlan, StartupError> plan_listening(const Environment& env) {
    ListenPlan plan;
    auto inherited = service_manager::inherited_sockets();
    if (auto* error = std::get_if<std::string>(&inherited)) return StartupError{*error, {}};
    plan.inherited = std::get<std::vector<int>>(std::move(inherited));
    const auto value = env(kListenVariable);
    if (!value) return plan;
    // Reached only when the variable is set. Having both sources is an error, so neither silently
    // wins over the other.
    if (!plan.inherited.empty())
        return StartupError{std::string(kListenVariable) + " is set, but the service manager passed sockets to listen on",
                            {}};
    auto parsed = parse_listen_addresses(*value);
    if (auto* error = std::get_if<std::string>(&parsed)) return StartupError{*error, {}};
    for (auto& address : std::get<std::vector<ListenAddress>>(parsed)) {
        if (auto* unix_address = std::get_if<UnixListenAddress>(&address)) {
            plan.addresses.emplace_back(std::move(*unix_address));
            continue;
        }
        // Names are resolved while planning, so one that cannot be resolved is reported before any
        // socket is opened.
        auto resolved = resolve_listen_address(std::get<TcpListenAddress>(address));
        if (auto* error = std::get_if<std::string>(&resolved)) return StartupError{*error, {}};
        plan.addresses.emplace_back(std::get<asio::ip::tcp::endpoint>(resolved));
    }
    return plan;
}

// The result keeps the order of the plan, inherited descriptors first. On an error the listeners
// opened so far are dropped with the local vector.
std::variant<std::vector<std::shared_ptr<HttpListener>>, StartupError> open_listeners(
    const ListenPlan& plan, const std::function<std::shared_ptr<HttpListener>()>& make) {
    std::vector<std::shared_ptr<HttpListener>> listeners;
    if (plan.inherited.empty() && plan.addresses.empty()) {
        auto listener = make();
        if (auto ec = listener->bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), kListenPort)))
            return StartupError{os_error_text(ec.value()), {}};
        logging::info(std::string(kListeningLine) + std::string(kListenAddress));
        listeners.push_back(std::move(listener));
        return listeners;
    }
    for (const int fd : plan.inherited) {
        auto listener = make();
        if (auto ec = listener->adopt(fd))
            return StartupError{"cannot listen on descriptor " + std::to_string(fd), {os_error_text(ec.value())}};
        logging::info(std::string(kListeningLine) + listener->address_text());
        listeners.push_back(std::move(listener));
    }
    for (const auto& address : plan.addresses) {
        auto listener = make();
        const auto* endpoint = std::get_if<asio::ip::tcp::endpoint>(&address);
        // A null `endpoint` means the entry holds the other alternative, a Unix path.
        const auto ec = endpoint ? listener->bind(*endpoint) : listener->bind_unix(std::get<UnixListenAddress>(address).path);
        if (ec) {
            const std::string text =
                endpoint ? endpoint_text(*endpoint) : "unix:" + std::get<UnixListenAddress>(address).path;
            // Earlier entries may already have made their files: if a Unix address was bound and
            // the next TCP port is taken, the first one's file must not stay behind.
            remove_socket_files();
            return StartupError{"cannot listen on " + text, {os_error_text(ec.value())}};
        }
        logging::info(std::string(kListeningLine) + listener->address_text());
        listeners.push_back(std::move(listener));
    }
    return listeners;
}

bool makes_socket_files(const ListenPlan& plan) {
    return std::any_of(plan.addresses.begin(), plan.addresses.end(),
                       [](const auto& address) { return std::holds_alternative<UnixListenAddress>(address); });
}

}  // namespace vellgard
