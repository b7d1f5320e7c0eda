/*
 * Turns the text of the listen setting into typed addresses, and a TCP address into an endpoint
 * that can be bound. Parsing looks up no names and stops at the first faulty entry, so the caller
 * gets either the whole list or one error text. Names are resolved in a separate step, and
 * endpoint_text turns an endpoint back into the written form.
 */
#include "http/listen_address.hpp"

#include <sys/un.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include "common/host_port.hpp"
#include "common/text.hpp"

namespace vellgard {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kUnixPrefix = "unix:";
// sockaddr_un holds the path and its terminating NUL.
constexpr std::size_t kMaxUnixPath = sizeof(sockaddr_un{}.sun_path) - 1;

std::string invalid(std::string_view entry, std::string_view why) {
    return "invalid " + std::string(kListenVariable) + " entry \"" + std::string(entry) + "\": " + std::string(why);
}

// A DNS name: letters, digits, '-' and '.'.
bool is_name(std::string_view host) {
    // Checks only the characters and the first one; whether the name exists shows when it is
    // resolved.
    if (host.empty() || host.front() == '.' || host.front() == '-') return false;
    for (const char c : host)
        if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '-' && c != '.')
            return false;
    return true;
}

std::variant<ListenAddress, std::string> parse_entry(std::string_view entry) {
    // Tested before the host and port are split, because this form has a colon too.
    if (entry.starts_with(kUnixPrefix)) {
        const std::string_view path = entry.substr(kUnixPrefix.size());
        if (!path.starts_with('/')) return invalid(entry, "the socket's path must be absolute");
        if (path.size() > kMaxUnixPath)
            return invalid(entry, "the socket's path is longer than " + std::to_string(kMaxUnixPath) + " bytes");
        // The system reads the path as a C string, so a NUL inside would cut it short and put the
        // socket elsewhere.
        if (path.find('\0') != std::string_view::npos) return invalid(entry, "the socket's path holds a NUL");
        return UnixListenAddress{std::string(path)};
    }
    const auto split = split_host_port(entry);
    if (const auto* fault = std::get_if<HostPortFault>(&split)) {
        return invalid(entry, *fault == HostPortFault::BadPort ? "the port must be from 1 to 65535"
                                                               : "expected host:port, [IPv6]:port or unix:/path");
    }
    const auto [host, port_number, bracketed] = std::get<HostPort>(split);
    boost::system::error_code not_address;
    if (bracketed) {
        const auto address = asio::ip::make_address(std::string(host), not_address);
        if (not_address || !address.is_v6()) return invalid(entry, "not an IPv6 address in the brackets");
        return TcpListenAddress{std::string(host), port_number};
    }
    const auto address = asio::ip::make_address(std::string(host), not_address);
    // Without brackets, the colon before a port looks like one more separator inside the address.
    if (!not_address && address.is_v6()) return invalid(entry, "an IPv6 address goes in brackets");
    if (not_address && !is_name(host)) return invalid(entry, "the host must be an IPv4 address or a name");
    return TcpListenAddress{std::string(host), port_number};
}

}  // namespace

std::variant<std::vector<ListenAddress>, std::string> parse_listen_addresses(std::string_view text) {
    std::vector<ListenAddress> addresses;
    if (text.empty()) return addresses;
    for (;;) {
        // For "a:1,b:2" the first pass takes "a:1" and leaves "b:2"; then no comma is found and
        // substr takes the rest. A trailing comma leaves an empty text, which the next pass
        // reports as an empty entry.
        const std::size_t comma = text.find(',');
        const std::string_view entry = trim_blanks(text.substr(0, comma));
        if (entry.empty()) return "invalid " + std::string(kListenVariable) + ": an empty entry";
        auto parsed = parse_entry(entry);
        if (auto* error = std::get_if<std::string>(&parsed)) return std::move(*error);
        addresses.push_back(std::get<ListenAddress>(std::move(parsed)));
        if (comma == std::string_view::npos) return addresses;
        text.remove_prefix(comma + 1);
    }
}

std::variant<tcp::endpoint, std::string> resolve_listen_address(const TcpListenAddress& address) {
    boost::system::error_code not_address;
    const auto literal = asio::ip::make_address(address.host, not_address);
    if (!not_address) return tcp::endpoint(literal, address.port);
    // The context is never run: this resolve is synchronous and blocks the calling thread until
    // the lookup ends.
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(tcp::v4(), address.host, std::to_string(address.port), ec);
    // An empty result without an error code needs its own text, as ec.message() would then
    // describe success.
    if (ec || results.empty())
        return "cannot resolve \"" + address.host + "\" of " + std::string(kListenVariable) + ": " +
               (ec ? ec.message() : std::string("no IPv4 address"));
    return results.begin()->endpoint();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    // The brackets keep the port apart from the colons of an IPv6 address, as in the entries that
    // parse_entry accepts.
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace vellgard
