// VELLGARD_LISTEN's list of addresses: what it accepts, what it refuses and with which words.
#include <gtest/gtest.h>

#include "http/listen_address.hpp"

namespace {
using vellgard::ListenAddress;
using vellgard::TcpListenAddress;
using vellgard::UnixListenAddress;
using vellgard::parse_listen_addresses;

// The parser returns either the list or an error text. The order of the entries is part of what is
// compared.
TEST(ListenAddressTest, ParsesEveryKindInOrder) {
    struct Case {
        std::string text;
        std::vector<ListenAddress> want;
    };
    // Empty text is an empty list and no error, though an empty entry beside a comma is refused in
    // the next test. Ports 1 and 65535 are the two ends of the range. Brackets are dropped from
    // the stored host, and so is the space after a comma in the last case.
    const std::vector<Case> cases = {
        {"", {}},
        {"127.0.0.1:3000", {TcpListenAddress{"127.0.0.1", 3000}}},
        {"0.0.0.0:1", {TcpListenAddress{"0.0.0.0", 1}}},
        {"[::1]:65535", {TcpListenAddress{"::1", 65535}}},
        {"[::]:3000", {TcpListenAddress{"::", 3000}}},
        {"[fe80::1%lo]:3000", {TcpListenAddress{"fe80::1%lo", 3000}}},
        {"localhost:3000", {TcpListenAddress{"localhost", 3000}}},
        {"auth-1.internal.example:8080", {TcpListenAddress{"auth-1.internal.example", 8080}}},
        {"unix:/run/vellgard/auth.sock", {UnixListenAddress{"/run/vellgard/auth.sock"}}},
        // A colon in a path is its own.
        {"unix:/tmp/a:b", {UnixListenAddress{"/tmp/a:b"}}},
        {"127.0.0.1:3000,[::1]:3001, unix:/run/a.sock",
         {TcpListenAddress{"127.0.0.1", 3000}, TcpListenAddress{"::1", 3001}, UnixListenAddress{"/run/a.sock"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parse_listen_addresses(c.text);
        // The message on the right is evaluated only when the assertion fails, and the variant
        // then holds the error text. On success std::get<std::string> would throw.
        ASSERT_TRUE(std::holds_alternative<std::vector<ListenAddress>>(parsed)) << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<std::vector<ListenAddress>>(parsed), c.want);
    }
}

// Messages are compared whole, so a change to the parser's wording has to be made here as well.
TEST(ListenAddressTest, RefusesWithTheFaultyEntryNamed) {
    const std::string form = "expected host:port, [IPv6]:port or unix:/path";
    const std::string port = "the port must be from 1 to 65535";
    // The cases also fix which fault is named. A port with anything but digits, such as "+1", gets
    // the general form message, while a number out of range gets the port message, even one of
    // twenty digits that overflows 64 bits. For the path limit, the slash and 107 letters make 108
    // bytes, one too many; the check after the loop uses 106 letters, which makes exactly 107.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3000", "invalid VELLGARD_LISTEN entry \"3000\": " + form},
        {":3000", "invalid VELLGARD_LISTEN entry \":3000\": " + form},
        {"127.0.0.1:", "invalid VELLGARD_LISTEN entry \"127.0.0.1:\": " + form},
        {"127.0.0.1:http", "invalid VELLGARD_LISTEN entry \"127.0.0.1:http\": " + form},
        {"127.0.0.1:+1", "invalid VELLGARD_LISTEN entry \"127.0.0.1:+1\": " + form},
        {"127.0.0.1:0", "invalid VELLGARD_LISTEN entry \"127.0.0.1:0\": " + port},
        {"127.0.0.1:65536", "invalid VELLGARD_LISTEN entry \"127.0.0.1:65536\": " + port},
        {"127.0.0.1:99999999999999999999", "invalid VELLGARD_LISTEN entry \"127.0.0.1:99999999999999999999\": " + port},
        {"::1:3000", "invalid VELLGARD_LISTEN entry \"::1:3000\": an IPv6 address goes in brackets"},
        {"[127.0.0.1]:3000", "invalid VELLGARD_LISTEN entry \"[127.0.0.1]:3000\": not an IPv6 address in the brackets"},
        {"[::1:3000", "invalid VELLGARD_LISTEN entry \"[::1:3000\": the host must be an IPv4 address or a name"},
        {"under_score:80", "invalid VELLGARD_LISTEN entry \"under_score:80\": the host must be an IPv4 address or a name"},
        {"-x:80", "invalid VELLGARD_LISTEN entry \"-x:80\": the host must be an IPv4 address or a name"},
        {"unix:run/a.sock", "invalid VELLGARD_LISTEN entry \"unix:run/a.sock\": the socket's path must be absolute"},
        {"unix:", "invalid VELLGARD_LISTEN entry \"unix:\": the socket's path must be absolute"},
        {"unix:/" + std::string(107, 'a'),
         "invalid VELLGARD_LISTEN entry \"unix:/" + std::string(107, 'a') + "\": the socket's path is longer than 107 bytes"},
        {"127.0.0.1:3000,", "invalid VELLGARD_LISTEN: an empty entry"},
        {",127.0.0.1:3000", "invalid VELLGARD_LISTEN: an empty entry"},
        {"127.0.0.1:3000, ,[::1]:3000", "invalid VELLGARD_LISTEN: an empty entry"},
        // The first fault is the one reported.
        {"127.0.0.1:3000,x:0,y", "invalid VELLGARD_LISTEN entry \"x:0\": " + port},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto parsed = parse_listen_addresses(text);
        // Has to be an ASSERT: if the text had parsed, the std::get below would throw instead of
        // reporting a plain failure.
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), want);
    }
    // The longest path that fits.
    EXPECT_TRUE(std::holds_alternative<std::vector<ListenAddress>>(parse_listen_addresses("unix:/" + std::string(106, 'a'))));
}

// Each address goes from text to endpoint and back to text.
TEST(ListenAddressTest, LiteralsNeedNoResolverAndPrintAsWritten) {
    for (const auto& [host, text] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", "127.0.0.1:3000"}, {"::1", "[::1]:3000"}, {"0.0.0.0", "0.0.0.0:3000"}}) {
        // An endpoint in the returned variant means success. The host is given without brackets,
        // as the parser stores it.
        const auto resolved = vellgard::resolve_listen_address(TcpListenAddress{host, 3000});
        ASSERT_TRUE(std::holds_alternative<boost::asio::ip::tcp::endpoint>(resolved));
        // Brackets come back for IPv6 only: host "::1" with port 3000 prints as "[::1]:3000", a
        // form that parse_listen_addresses() accepts again.
        EXPECT_EQ(vellgard::endpoint_text(std::get<boost::asio::ip::tcp::endpoint>(resolved)), text);
    }
}

}  // namespace
