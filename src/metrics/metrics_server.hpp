#pragma once
// The optional second listener for operators: GET /metrics (Prometheus text), /healthz and
// /readyz over HTTP/1.1; everything else 404. Its address comes from VELLGARD_METRICS_ADDR.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "metrics/metrics.hpp"

namespace vellgard {

inline constexpr const char* kMetricsAddressVariable = "VELLGARD_METRICS_ADDR";

// "host:port" with an IPv4 address, an IPv6 address in brackets or "localhost", and a port from
// 1 to 65535; otherwise the text of the error.
std::variant<boost::asio::ip::tcp::endpoint, std::string> parse_metrics_address(std::string_view text);

// "127.0.0.1:9464", "[::1]:9464".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

class MetricsServer {
public:
    MetricsServer(boost::asio::io_context& io, std::shared_ptr<const Metrics> metrics);
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    boost::system::error_code bind(const boost::asio::ip::tcp::endpoint& endpoint);
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace vellgard
