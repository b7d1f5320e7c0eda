#include "record_verdict.hpp"

#include "main/auth_decision.hpp"
#include "session_store/session_record.hpp"

namespace vellgard::tool {

std::string_view refusal_name(Refusal refusal) {
    switch (refusal) {
    case Refusal::Invalid: return "invalid";
    case Refusal::Expired: return "expired";
    case Refusal::Malformed: return "malformed";
    case Refusal::NotJson: return "not_json";
    }
    return "malformed";
}

std::optional<Refusal> refusal_of(std::string_view value, const Auth& auth, const Clock& clock) {
    if (!parse_session_value(value)) return Refusal::NotJson;  // the empty value too
    switch (decide_session(value, auth, clock).answer.outcome) {
    case AuthOutcome::Invalid: return Refusal::Invalid;
    case AuthOutcome::Expired: return Refusal::Expired;
    case AuthOutcome::Malformed:
    case AuthOutcome::SessionAbsent: return Refusal::Malformed;
    default: return std::nullopt;  // accepted, or a fault of the token's signing and not of the record
    }
}

}  // namespace vellgard::tool
