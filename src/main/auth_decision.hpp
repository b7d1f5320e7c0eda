#pragma once
// The decision over one session entry's value: pure, with the clock passed in.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "config/date_time.hpp"
#include "logger/logger.hpp"

namespace vellgard {

// The handler's answer: status, the Authorization value (empty when absent) and the body.
struct Answer {
    unsigned status = 401;
    std::string authorization;
    std::string body;
};

struct LogLine {
    logging::Level level;
    std::string message;
};

struct Decision {
    Answer answer;
    std::optional<LogLine> log;
    bool accepted = false;  // start the refresh with `record`
    nlohmann::json record;  // the record as parsed, when accepted
};

// Decides on the value of a found entry (from parsing on: username, validity, times, token).
Decision decide_session(std::string_view value, const Auth& auth, const Clock& clock);

}  // namespace vellgard
