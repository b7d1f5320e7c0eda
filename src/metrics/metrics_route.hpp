#pragma once
// The optional listener for operators serves this route: GET /metrics (Prometheus text),
// /healthz and /readyz; everything else 404. Its address comes from VELLGARD_METRICS_ADDR.
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/tcp.hpp>

#include "http/listen_address.hpp"
#include "http/route.hpp"
#include "metrics/metrics.hpp"

namespace vellgard {

inline constexpr const char* kMetricsAddressVariable = "VELLGARD_METRICS_ADDR";

// "host:port" with an IPv4 address, an IPv6 address in brackets or "localhost", and a port from
// 1 to 65535; otherwise the text of the error.
std::variant<boost::asio::ip::tcp::endpoint, std::string> parse_metrics_address(std::string_view text);

class MetricsRoute : public HttpRoute {
public:
    explicit MetricsRoute(std::shared_ptr<const Metrics> metrics) : metrics_(std::move(metrics)) {}

    bool serves(std::string_view target) const override;
    void handle(const HttpRequest& request, HttpReply reply) const override;
    HttpResponse failed(std::chrono::steady_clock::duration waited) const override;
    std::string_view own_answers_content_type() const override;

private:
    std::shared_ptr<const Metrics> metrics_;
};

}  // namespace vellgard
