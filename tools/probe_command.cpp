/*
 * Checks a URL, sends one HTTP GET to it and turns the answer into an exit status. parse_probe_url
 * splits the URL into the parts the request needs, get runs the exchange on a private io_context,
 * and run_probe_command joins the two and writes errors to stderr. Both steps return a variant
 * whose string alternative is the error text, so a bad URL (2) stays distinct from a failed probe
 * (1).
 */
#include "probe_command.hpp"

#include <charconv>
#include <chrono>
#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

namespace vellgard::tool {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A health check that hangs is as bad as a failed one: the whole probe is bounded.
constexpr std::chrono::seconds kProbeTimeout{3};
// Enough for the listener's answers; a larger one is no health answer.
constexpr std::uint64_t kBodyLimit = 64 * 1024;

// The status of the answer, or why there is none.
std::variant<unsigned, std::string> get(const ProbeTarget& target) {
    // The handlers below capture these locals by reference, so io must run inside this function
    // while they are alive. The chain is resolve, connect, write, read: each handler starts the
    // next step or records its error and starts nothing more, after which io runs out of work.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    beast::flat_buffer buffer;
    http::request<http::empty_body> request(http::verb::get, target.target, 11);
    request.set(http::field::host, target.host);
    request.set(http::field::connection, "close");
    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    // This text stands if no handler has replaced it when run_for returns, for instance when name
    // resolution is still pending.
    std::variant<unsigned, std::string> result = std::string("no answer within 3 seconds");
    const auto failed = [&result](const std::string& step, const beast::error_code& ec) {
        result = step + ": " + ec.message();
    };
    resolver.async_resolve(target.host, target.port, [&](beast::error_code resolved, asio::ip::tcp::resolver::results_type found) {
        if (resolved) return failed("cannot resolve " + target.host, resolved);
        stream.async_connect(found, [&](beast::error_code connected, const asio::ip::tcp::endpoint&) {
            if (connected) return failed("cannot connect", connected);
            http::async_write(stream, request, [&](beast::error_code sent, std::size_t) {
                if (sent) return failed("cannot send the request", sent);
                http::async_read(stream, buffer, parser, [&](beast::error_code read, std::size_t) {
                    if (read) return failed("cannot read the answer", read);
                    result = parser.get().result_int();
                });
            });
        });
    });
    // Set once and not renewed, so connecting, sending and reading share one deadline. It counts
    // from here, before any handler has run, so time spent resolving uses it up too.
    stream.expires_after(kProbeTimeout);
    // The extra second lets the stream's own timeout arrive first and be reported with the step it
    // interrupted; run_for also bounds the resolver, which the stream's deadline does not cover.
    io.run_for(kProbeTimeout + std::chrono::seconds(1));
    return result;
}

}  // namespace

std::variant<ProbeTarget, std::string> parse_probe_url(std::string_view url) {
    const auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return "not an absolute URL: " + std::string(url);
    const auto& u = *parsed;
    if (u.scheme_id() != boost::urls::scheme::http) return "only http:// URLs can be probed: " + std::string(url);
    if (u.has_userinfo()) return "a probe URL takes no user information";
    if (u.has_fragment()) return "a probe URL takes no fragment";
    ProbeTarget target;
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        target.host = u.host_address();
        break;
    case boost::urls::host_type::ipv6:
        // host_address leaves out the brackets of the URL form: [::1] becomes ::1, which the
        // resolver takes.
        target.host = u.host_address();
        break;
    case boost::urls::host_type::name:
        target.host = u.host_address();
        if (!target.host.empty()) break;
        [[fallthrough]];
    default:
        return "no host in " + std::string(url);
    }
    if (u.has_port()) {
        const std::string_view port = u.port();
        unsigned number = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535)
            return "no valid port in " + std::string(url);
        target.port = std::to_string(number);
    } else {
        target.port = "80";
    }
    target.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) target.target += "?" + std::string(u.encoded_query());
    return target;
}

int run_probe_command(std::span<const std::string> args) {
    if (args.size() != 1) {
        std::cerr << "error: probe needs one URL, for example http://127.0.0.1:9464/readyz\n";
        return 2;
    }
    const auto target = parse_probe_url(args[0]);
    if (const auto* error = std::get_if<std::string>(&target)) {
        std::cerr << "error: " << *error << '\n';
        return 2;
    }
    const auto answer = get(std::get<ProbeTarget>(target));
    if (const auto* error = std::get_if<std::string>(&answer)) {
        std::cerr << "error: probe " << args[0] << ": " << *error << '\n';
        return 1;
    }
    const unsigned status = std::get<unsigned>(answer);
    // Redirects are not followed, and other 2xx answers such as 204 count as failures too.
    if (status == 200) return 0;
    std::cerr << "error: probe " << args[0] << ": answered " << status << '\n';
    return 1;
}

}  // namespace vellgard::tool
