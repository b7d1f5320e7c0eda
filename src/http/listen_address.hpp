#pragma once
// The addresses the service listens on, as VELLGARD_LISTEN lists them: "host:port" (an IPv4
// address or a name resolved at start), "[IPv6]:port" and "unix:/path", separated by commas.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace vellgard {

inline constexpr const char* kListenVariable = "VELLGARD_LISTEN";

struct TcpListenAddress {
    std::string host;  // an IPv4 or IPv6 address (without brackets), or a name
    unsigned short port = 0;
    bool operator==(const TcpListenAddress&) const = default;
};
struct UnixListenAddress {
    std::string path;  // absolute
    bool operator==(const UnixListenAddress&) const = default;
};
using ListenAddress = std::variant<TcpListenAddress, UnixListenAddress>;

// The list, in its order, or the text of the first fault. An empty text gives an empty list.
std::variant<std::vector<ListenAddress>, std::string> parse_listen_addresses(std::string_view text);

// A TCP address with its host turned into an address: a literal as it is, a name by the
// resolver (its first IPv4 address). The text of the error otherwise.
std::variant<boost::asio::ip::tcp::endpoint, std::string> resolve_listen_address(const TcpListenAddress& address);

// "127.0.0.1:9464", "[::1]:9464".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace vellgard
