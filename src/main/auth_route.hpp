#pragma once
// The forward-auth route on the HTTP layer: GET and HEAD of "/" go to the request handler,
// whose Answer becomes the HTTP answer; the outcome and its time go to the observer.
#include <memory>

#include "http/route.hpp"
#include "main/auth_decision.hpp"
#include "main/request_context.hpp"

namespace vellgard {

// The HTTP answer of the handler's Answer: status, Content-Type, Authorization when there is
// one, and the body.
HttpResponse auth_response(Answer answer);

class AuthRoute : public HttpRoute {
public:
    explicit AuthRoute(std::shared_ptr<const RequestContext> context) : context_(std::move(context)) {}

    bool serves(std::string_view target) const override;
    void handle(const HttpRequest& request, HttpReply reply) const override;
    // 401, as when the store fails: a request that cannot be decided is refused.
    HttpResponse failed(std::chrono::steady_clock::duration waited) const override;

private:
    const std::shared_ptr<const RequestContext> context_;
};

}  // namespace vellgard
