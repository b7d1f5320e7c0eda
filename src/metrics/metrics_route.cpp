#include "metrics/metrics_route.hpp"

#include <charconv>
#include <chrono>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace vellgard {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

std::string invalid(std::string_view text, std::string_view why) {
    return "invalid " + std::string(kMetricsAddressVariable) + " \"" + std::string(text) + "\": " + std::string(why);
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

HttpResponse plain(unsigned status, std::string_view content_type, std::string body) {
    HttpResponse response;
    response.status = status;
    response.add("Content-Type", std::string(content_type));
    response.body = std::move(body);
    return response;
}

}  // namespace

bool MetricsRoute::serves(std::string_view target) const {
    const std::string_view path = path_of(target);
    return path == "/metrics" || path == "/healthz" || path == "/readyz";
}

void MetricsRoute::handle(const HttpRequest& request, HttpReply reply) const {
    const std::string_view path = path_of(request.target);
    if (path == "/metrics") {
        reply.send(plain(200, kExposition, metrics_->exposition()));
    } else if (path == "/healthz") {
        reply.send(plain(200, kPlain, "ok\n"));
    } else {
        const bool ready = metrics_->ready();
        reply.send(plain(ready ? 200 : 503, kPlain, ready ? "ready\n" : "not ready\n"));
    }
}

HttpResponse MetricsRoute::failed(std::chrono::steady_clock::duration) const { return plain(500, kPlain, {}); }

std::string_view MetricsRoute::own_answers_content_type() const { return kPlain; }

std::variant<tcp::endpoint, std::string> parse_metrics_address(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
        return invalid(text, "expected host:port, for example 127.0.0.1:9464");
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec == std::errc::invalid_argument || end != port_text.data() + port_text.size()) {
        return invalid(text, "expected host:port, for example 127.0.0.1:9464");
    }
    if (ec == std::errc::result_out_of_range || port < 1 || port > 65535) {
        return invalid(text, "the port must be from 1 to 65535");
    }
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code parse_error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
    if (parse_error || address.is_v6() != bracketed) {
        return invalid(text, "the host must be an IPv4 address, an IPv6 address in brackets or localhost");
    }
    return tcp::endpoint(address, static_cast<unsigned short>(port));
}

}  // namespace vellgard
