#pragma once
// The decision over one session entry's value: pure, with the clock passed in.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "common/date_time.hpp"
#include "common/outcomes.hpp"
#include "logger/logger.hpp"
#include "main/token.hpp"

namespace vellgard {

// The handler's answer: status, the Authorization value (empty when absent) and the body; the
// outcome is for the metrics and never reaches the client.
struct Answer {
    unsigned status = 401;
    std::string authorization;
    std::string body;
    AuthOutcome outcome = AuthOutcome::Malformed;
    // The session's user name once the record gave one (for the decision log), else empty.
    std::string user = {};
    // Further fields of the answer (the login redirect's Location, the user fields), in order.
    std::vector<std::pair<std::string_view, std::string>> fields = {};
};

struct LogLine {
    logging::Level level;
    std::string message;
};

struct Decision {
    Answer answer;  // with the outcome
    std::optional<LogLine> log;
    nlohmann::json record;  // the record as parsed, when accepted

    // Accepted: answer 200 and start the refresh with `record`.
    bool accepted() const { return answer.outcome == AuthOutcome::Accepted; }
};

// Decides on the value of a found entry (from parsing on: username, validity, times, token).
// The token is signed as `tokens` says, with "aud" `audience` when given.
Decision decide_session(std::string_view value, const Auth& auth, const TokenSettings& tokens,
                        const std::optional<std::string>& audience, const Clock& clock);

// The same with the token as it is without any of the token's variables.
Decision decide_session(std::string_view value, const Auth& auth, const Clock& clock);

}  // namespace vellgard
