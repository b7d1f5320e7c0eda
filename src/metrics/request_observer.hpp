#pragma once
// What the serving path tells of its work: each auth request's outcome and time, each lookup's
// time, each refresh's result, and the answers the HTTP connections give themselves. The
// metrics count it (metrics/metrics.hpp); without the metrics listener nobody does
// (NoRequestObserver). Every part of the path is handed its observer when it is made, and it is
// never null.
//
// Called on the serving threads: every call must be cheap and must not block. A new event is a
// new function here, in NoRequestObserver and in Metrics.
#include <chrono>
#include <string_view>

#include "common/outcomes.hpp"
#include "http/route.hpp"

namespace vellgard {

// A decided request as the decision log (VELLGARD_ACCESS_LOG) shows it; the views live for the
// call only. No session id: only whether the request carried the session cookie.
struct DecidedRequest {
    AuthOutcome outcome = AuthOutcome::StoreFailure;
    unsigned status = 401;
    std::string_view user;  // the session's user name when the record gave one, else empty
    std::string_view host;  // X-Forwarded-Host when given (the first), else empty
    std::string_view uri;   // X-Forwarded-Uri when given (the first), else empty
    std::chrono::steady_clock::duration took{};
};

class RequestObserver : public HttpObserver {
public:
    // A request on the auth route was answered with `outcome`, `took` after it was read.
    virtual void answered(AuthOutcome outcome, std::chrono::steady_clock::duration took) = 0;
    // A session lookup in the store ended, found or not, failed or not, after `took`.
    virtual void lookup(std::chrono::steady_clock::duration took) = 0;
    // A refresh's write ended with `result`.
    virtual void refresh(RefreshResult result) = 0;
    // Under a refresh interval, an accepted request's refresh was left out: none was due, or
    // another refresh of the session covers it.
    virtual void refresh_skipped() = 0;
    // Whether the times passed to answered(), lookup() and decided() are wanted: without, the
    // serving path reads no clock for them and passes zero.
    virtual bool wants_times() const = 0;
    // Whether decided() wants the requests' details (the route keeps them until the answer only then).
    virtual bool wants_decisions() const = 0;
    // A request on the auth route was decided (told right after answered()).
    virtual void decided(const DecidedRequest& request) = 0;
    // From HttpObserver: other_answer(status), an answer the connection gave itself (400, 404,
    // 405, 408, 431).
};

// The observer while the metrics are off: nothing is counted. Tests derive from it to watch one
// event.
class NoRequestObserver : public RequestObserver {
public:
    void answered(AuthOutcome, std::chrono::steady_clock::duration) override {}
    void lookup(std::chrono::steady_clock::duration) override {}
    void refresh(RefreshResult) override {}
    void refresh_skipped() override {}
    bool wants_times() const override { return false; }
    bool wants_decisions() const override { return false; }
    void decided(const DecidedRequest&) override {}
    void other_answer(unsigned) override {}
};

}  // namespace vellgard
