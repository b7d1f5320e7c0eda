#include "metrics/metrics_route.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/host_port.hpp"
#include "http/rules.hpp"

namespace vellgard {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kExposition = "text/plain; version=0.0.4; charset=utf-8";

std::string invalid(std::string_view text, std::string_view why) {
    return "invalid " + std::string(kMetricsAddressVariable) + " \"" + std::string(text) + "\": " + std::string(why);
}

// The path the target names ("" for a form that names none, which no answer serves).
std::string_view path_of(std::string_view target) { return target_path(target).value_or(std::string_view()); }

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

AnswerPace::Clock::time_point AnswerPace::turn(Clock::time_point now) {
    Clock::rep next = next_.load();
    Clock::rep turn = 0;
    do {
        turn = std::max(now.time_since_epoch().count(), next);
    } while (!next_.compare_exchange_weak(next, turn + interval_.count()));
    return Clock::time_point(Clock::duration(turn));
}

void MetricsRoute::handle(const HttpRequest& request, HttpReply reply) const {
    const auto now = AnswerPace::Clock::now();
    const auto turn = pace_.turn(now);
    if (turn <= now) {
        reply.send(answer(path_of(request.target)));
        return;
    }
    // Its turn comes later; the figures are those of that moment. The route lives as long as
    // the listener, which the connection holds through `reply`.
    auto timer = std::make_shared<asio::steady_timer>(reply.executor(), turn);
    timer->async_wait([this, timer, reply, path = std::string(path_of(request.target))](boost::system::error_code) {
        reply.send(answer(path));
    });
}

bool MetricsRoute::ready() const {
    if (!sources_.nats) return false;
    const NatsFacts nats = sources_.nats();
    const bool ready = nats.connected && !nats.store_silent && !nats.lookups_failing;
    if (nats.connected && sources_.readiness_probe) sources_.readiness_probe();
    return ready;
}

HttpResponse MetricsRoute::answer(std::string_view path) const {
    if (path == "/metrics") {
        return plain(200, kExposition,
                     metrics_->exposition(sources_.nats ? sources_.nats() : NatsFacts{},
                                          sources_.http ? sources_.http() : HttpFacts{},
                                          sources_.session_cache ? std::optional(sources_.session_cache())
                                                                 : std::nullopt));
    }
    if (path == "/healthz") return plain(200, kPlain, "ok\n");
    const bool up = ready();
    return plain(up ? 200 : 503, kPlain, up ? "ready\n" : "not ready\n");
}

HttpResponse MetricsRoute::failed(std::chrono::steady_clock::duration) const { return plain(500, kPlain, {}); }

std::string_view MetricsRoute::own_answers_content_type() const { return kPlain; }

std::variant<tcp::endpoint, std::string> parse_metrics_address(std::string_view text) {
    const auto split = split_host_port(text);
    if (const auto* fault = std::get_if<HostPortFault>(&split)) {
        return invalid(text, *fault == HostPortFault::BadPort ? "the port must be from 1 to 65535"
                                                              : "expected host:port, for example 127.0.0.1:9464");
    }
    auto [host, port, bracketed] = std::get<HostPort>(split);
    if (host == "localhost") host = "127.0.0.1";
    boost::system::error_code parse_error;
    const asio::ip::address address = asio::ip::make_address(std::string(host), parse_error);
    if (parse_error || address.is_v6() != bracketed) {
        return invalid(text, "the host must be an IPv4 address, an IPv6 address in brackets or localhost");
    }
    return tcp::endpoint(address, port);
}

}  // namespace vellgard
