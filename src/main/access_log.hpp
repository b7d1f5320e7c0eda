#pragma once
// VELLGARD_ACCESS_LOG=1: one line per decided auth request, through the one logger (target
// "access", level INFO), in whatever format the log has. It names the outcome, the status, the
// user, the X-Forwarded-Host and -Uri when given, and the time taken; never a session id (only
// "session=*" when the request carried the cookie), a token or a query string's values.
#include <memory>
#include <string>
#include <variant>

#include "common/startup_error.hpp"
#include "metrics/request_observer.hpp"
#include "nats/settings.hpp"

namespace vellgard {

inline constexpr const char* kAccessLogVariable = "VELLGARD_ACCESS_LOG";
inline constexpr std::string_view kAccessLogTarget = "access";
// The longest host, URI or user name shown; a longer one is cut and ends in "...".
inline constexpr std::size_t kAccessFieldLimit = 256;

// Pure: whether the variable asks for the decision log ("1"; "0" or unset: no).
std::variant<bool, StartupError> read_access_log(const Environment& env);

// Pure: the message of the line for one decided request, for example
// outcome=accepted status=200 user="alice" host="app.example.com" uri="/a?*" session=* took_ms=0.412
// A field not given shows as -, the query of the URI as "?*".
std::string access_line(const DecidedRequest& request);

// Tells `inner` of everything and logs every decided request.
class AccessLogObserver final : public RequestObserver {
public:
    explicit AccessLogObserver(std::shared_ptr<RequestObserver> inner) : inner_(std::move(inner)) {}

    void answered(AuthOutcome outcome, std::chrono::steady_clock::duration took) override {
        inner_->answered(outcome, took);
    }
    void lookup(std::chrono::steady_clock::duration took) override { inner_->lookup(took); }
    void refresh(RefreshResult result) override { inner_->refresh(result); }
    void refresh_skipped() override { inner_->refresh_skipped(); }
    void other_answer(unsigned status) override { inner_->other_answer(status); }
    // The line shows the time taken.
    bool wants_times() const override { return true; }
    bool wants_decisions() const override { return true; }
    void decided(const DecidedRequest& request) override;

private:
    std::shared_ptr<RequestObserver> inner_;
};

}  // namespace vellgard
