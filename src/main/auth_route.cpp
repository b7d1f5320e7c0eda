#include "main/auth_route.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "http/rules.hpp"
#include "main/access_log.hpp"
#include "main/auth_handler.hpp"
#include "main/jwks_route.hpp"

namespace vellgard {

namespace {
constexpr std::string_view kContentType = "text/plain; charset=utf-8";
}  // namespace

HttpResponse auth_response(Answer answer) {
    HttpResponse response;
    response.status = answer.status;
    response.add("Content-Type", std::string(kContentType));
    if (!answer.authorization.empty()) response.add("Authorization", std::move(answer.authorization));
    for (auto& [name, value] : answer.fields) response.add(name, std::move(value));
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

// What the decision log shows of a field: at most its first kAccessFieldLimit bytes and a little
// more (access_line cuts it), never a whole header a client made large.
std::string first_field(std::string_view value) { return std::string(value.substr(0, kAccessFieldLimit + 1)); }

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
    return targets_root(target) || targets_jwks(context_->auth_settings->current()->tokens, target);
}

void AuthRoute::handle(const HttpRequest& request, HttpReply reply) const {
    if (!targets_root(request.target)) {
        // Only the JWK Set's path gets here besides "/": it is answered at once, from memory.
        reply.send(jwks_response(context_->auth_settings->current()->tokens, request.head));
        return;
    }
    // Timed for the observer when it wants times: from the request read to the answer handed to
    // the socket.
    const bool timed = context_->observer->wants_times();
    const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const boost::asio::any_io_executor& executor = reply.executor();
    const SiteFacts site{request.head, request.accept,
                         ForwardedFields{request.forwarded_protos, request.forwarded_hosts, request.forwarded_uris,
                                         request.original_urls}};
    // The decision log's fields, kept until the answer only when it is on.
    std::string host;
    std::string uri;
    if (context_->observer->wants_decisions()) {
        if (!request.forwarded_hosts.empty()) host = first_field(request.forwarded_hosts.front());
        if (!request.forwarded_uris.empty()) uri = first_field(request.forwarded_uris.front());
    }
    handle_auth_request(context_, request.cookies, request.forwarded_hosts, site, executor,
                        [observer = context_->observer, reply = std::move(reply), timed, started, host = std::move(host),
                         uri = std::move(uri)](Answer answer) {
        // Told before the answer leaves, so that a scrape after it counts it; a request answered
        // already (its deadline passed) was told then, one whose client left is told now.
        if (!reply.answered()) {
            const auto took = timed ? std::chrono::steady_clock::now() - started : std::chrono::steady_clock::duration{};
            observer->answered(answer.outcome, took);
            if (observer->wants_decisions()) {
                observer->decided(DecidedRequest{answer.outcome, answer.status, answer.user, host, uri, took});
            }
        }
        const Delivery delivery = reply.send(auth_response(std::move(answer)));
        return delivery == Delivery::Written;
    });
}

HttpResponse AuthRoute::failed(std::chrono::steady_clock::duration waited) const {
    context_->observer->answered(AuthOutcome::StoreFailure, waited);
    if (context_->observer->wants_decisions()) {
        context_->observer->decided(DecidedRequest{AuthOutcome::StoreFailure, 401, {}, {}, {}, waited});
    }
    return auth_response(Answer{401, {}, {}, AuthOutcome::StoreFailure});
}

}  // namespace vellgard
