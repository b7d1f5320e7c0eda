#include "main/auth_route.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "http/rules.hpp"
#include "main/auth_handler.hpp"
#include "main/jwks_route.hpp"
#include "metrics/metrics.hpp"

namespace vellgard {

namespace {
constexpr std::string_view kContentType = "text/plain; charset=utf-8";
}  // namespace

HttpResponse auth_response(Answer answer) {
    HttpResponse response;
    response.status = answer.status;
    response.add("Content-Type", std::string(kContentType));
    if (!answer.authorization.empty()) response.add("Authorization", std::move(answer.authorization));
    for (auto& [name, value] : answer.fields) response.add(std::string(name), std::move(value));
    response.body = std::move(answer.body);
    return response;
}

namespace {

// The JWK Set's path, when signing keys are configured.
bool targets_jwks(const TokenSettings& settings, std::string_view target) {
    if (settings.keys.empty()) return false;
    const std::optional<std::string_view> path = target_path(target);
    return path && *path == kJwksPath;
}

HttpResponse jwks_response(const TokenSettings& settings, bool head) {
    const JwksAnswer answer = jwks_answer(settings, !head, head);
    HttpResponse response;
    response.status = answer.status;
    response.add("Content-Type", std::string(kJwksContentType));
    response.add("Cache-Control", std::string(kJwksCacheControl));
    response.body = std::string(answer.body);
    return response;
}

}  // namespace

bool AuthRoute::serves(std::string_view target) const {
    return targets_root(target) || targets_jwks(state_.auth_settings->current()->tokens, target);
}

void AuthRoute::handle(const HttpRequest& request, HttpReply reply) const {
    if (!targets_root(request.target)) {
        // Only the JWK Set's path gets here besides "/": it is answered at once, from memory.
        if (state_.metrics) state_.metrics->other_answer(200);
        reply.send(jwks_response(state_.auth_settings->current()->tokens, request.head));
        return;
    }
    // Timed only for the metrics: from the request read to the answer handed to the socket.
    const auto started = state_.metrics ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const boost::asio::any_io_executor& executor = reply.executor();
    // The route outlives its requests: the listener holds it, and every connection its listener.
    handle_auth_request(state_, request.cookies, request.forwarded_hosts, executor, [this, reply = std::move(reply), started](Answer answer) {
        // Counted before the answer leaves, so that a scrape after it sees it; a request answered
        // already (its deadline passed) was counted then, one whose client left is counted now.
        if (state_.metrics && !reply.answered())
            state_.metrics->auth_request(answer.outcome, std::chrono::steady_clock::now() - started);
        const Delivery delivery = reply.send(auth_response(std::move(answer)));
        return delivery == Delivery::Written;
    });
}

HttpResponse AuthRoute::failed(std::chrono::steady_clock::duration waited) const {
    if (state_.metrics) state_.metrics->auth_request(AuthOutcome::StoreFailure, waited);
    return auth_response(Answer{401, {}, {}, AuthOutcome::StoreFailure});
}

}  // namespace vellgard
