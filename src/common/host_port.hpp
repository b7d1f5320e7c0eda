#pragma once
// "host:port" as the listen and metrics addresses write it, split at its last colon.
#include <charconv>
#include <string_view>
#include <system_error>
#include <variant>

namespace vellgard {

struct HostPort {
    std::string_view host;  // the brackets of "[IPv6]" taken off
    unsigned short port = 0;
    bool bracketed = false;  // the host was written in brackets
};

enum class HostPortFault {
    NotHostPort,  // no colon, nothing on one side of it, or a port that is no number
    BadPort,      // a number, but not from 1 to 65535
};

// Whether the host is an address, and of which kind, is for the caller to judge.
inline std::variant<HostPort, HostPortFault> split_host_port(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return HostPortFault::NotHostPort;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec == std::errc::invalid_argument || end != port_text.data() + port_text.size())
        return HostPortFault::NotHostPort;
    if (ec == std::errc::result_out_of_range || port < 1 || port > 65535) return HostPortFault::BadPort;
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    return HostPort{host, static_cast<unsigned short>(port), bracketed};
}

}  // namespace vellgard
