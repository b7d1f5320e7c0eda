#pragma once
// The decision over one session entry's value: pure, with the clock passed in.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "common/date_time.hpp"
#include "logger/logger.hpp"
#include "main/token.hpp"

namespace vellgard {

// What became of one request on the auth route; each request has exactly one.
enum class AuthOutcome {
    Accepted,
    NoCookie,       // no session cookie
    RefusedKey,     // a key that is never sent to the server
    SessionAbsent,  // no entry, or a delete or purge marker
    Invalid,        // "valid" false
    Expired,        // idle or absolute time-out passed
    Malformed,      // a record that fails its format (every warning case)
    StoreFailure,   // the lookup failed: time-out, lost connection, error answer
    TokenError,     // the token could not be signed
    NoAudience,     // the token's audience comes from X-Forwarded-Host, and the request has none usable
};

// The handler's answer: status, the Authorization value (empty when absent) and the body; the
// outcome is for the metrics and never reaches the client.
struct Answer {
    unsigned status = 401;
    std::string authorization;
    std::string body;
    AuthOutcome outcome = AuthOutcome::Malformed;
};

struct LogLine {
    logging::Level level;
    std::string message;
};


struct Decision {
    AuthOutcome outcome = AuthOutcome::Malformed;
    Answer answer;  // carries the outcome too
    std::optional<LogLine> log;
    bool accepted = false;  // start the refresh with `record`
    nlohmann::json record;  // the record as parsed, when accepted
};

// Decides on the value of a found entry (from parsing on: username, validity, times, token).
// The token is signed as `tokens` says, with "aud" `audience` when given.
Decision decide_session(std::string_view value, const Auth& auth, const TokenSettings& tokens,
                        const std::optional<std::string>& audience, const Clock& clock);

// The same with the token as it is without any of the token's variables.
Decision decide_session(std::string_view value, const Auth& auth, const Clock& clock);

}  // namespace vellgard
