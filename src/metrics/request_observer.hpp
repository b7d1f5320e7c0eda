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

#include "common/outcomes.hpp"
#include "http/route.hpp"

namespace vellgard {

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
    void other_answer(unsigned) override {}
};

}  // namespace vellgard
