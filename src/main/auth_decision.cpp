/*
 * Decides from a stored session value whether a request is accepted, with status 200 and an
 * authorization value, or refused with 401. decide_session() parses the value and finds the user
 * name, then decide_user_session() checks the valid flag, the two time limits and last the token.
 * The first check that fails settles the outcome, so their order decides which one is reported.
 * The time comes from the given clock.
 */
#include "main/auth_decision.hpp"

#include <utility>

#include "config/iso_duration.hpp"
#include "main/token.hpp"
#include "session_store/rfc3339.hpp"
#include "session_store/session_record.hpp"

namespace vellgard {

namespace {

using nlohmann::json;
using logging::Level;

// member() returns references, so its null must outlive the call. Through it a missing member
// looks the same as a JSON null, and the type checks of the callers refuse both.
const json kNull;

// The member of an object, or null when the value is no object or lacks it.
const json& member(const json& value, const char* name) {
    if (!value.is_object()) return kNull;
    const auto it = value.find(name);
    return it == value.end() ? kNull : *it;
}

// Every refusal is built here and carries status 401; the outcome, the log line and the body tell
// the cases apart.
Decision refuse(AuthOutcome outcome, std::optional<LogLine> log = std::nullopt, std::string body = {}) {
    Decision decision;
    decision.answer.outcome = outcome;
    decision.answer.status = 401;
    decision.answer.body = std::move(body);
    decision.log = std::move(log);
    return decision;
}

Decision refuse_expired() { return refuse(AuthOutcome::Expired, std::nullopt, "Expired session"); }

Decision refuse_with_warning(std::string message) {
    return refuse(AuthOutcome::Malformed, LogLine{Level::Warn, std::move(message)});
}

// Shows all three values as they were found, since the caller does not say which of them had the
// wrong type.
Decision refuse_format(const json& valid, const json& atime, const json& ctime) {
    std::string message =
        "Incorrect format of valid or atime or ctime, expected (bool, ISO8601, ISO8601) got ";
    message += compact_json(valid);
    message += ", ";
    message += compact_json(atime);
    message += ", ";
    message += compact_json(ctime);
    return refuse_with_warning(std::move(message));
}

}  // namespace

namespace {
// From the validity members on, for a record whose user name is `user`.
Decision decide_user_session(const nlohmann::json& record, const std::string& user, const Auth& auth,
                             const TokenSettings& tokens, const std::optional<std::string>& audience,
                             const Clock& clock);
}  // namespace

Decision decide_session(std::string_view value, const Auth& auth, const Clock& clock) {
    return decide_session(value, auth, kSpecifiedTokenSettings, std::nullopt, clock);
}

Decision decide_session(std::string_view value, const Auth& auth, const TokenSettings& tokens,
                        const std::optional<std::string>& audience, const Clock& clock) {
    // A delete or purge marker: the session is gone, as if there were no entry.
    if (value.empty()) return refuse(AuthOutcome::SessionAbsent, LogLine{Level::Debug, "Unable to retrieve session"});

    std::optional<json> parsed = parse_session_value(value);
    if (!parsed) return refuse_with_warning("Session is not valid JSON");
    const json& record = *parsed;

    const json& username = member(record, "username");
    if (!username.is_string()) return refuse_with_warning("Username not found in session");
    Decision decision = decide_user_session(record, username.get_ref<const std::string&>(), auth, tokens, audience, clock);
    // Set after the decision, so that refusals from the later checks name the user too.
    decision.answer.user = username.get_ref<const std::string&>();
    // The move comes last because `record` and `username` refer into *parsed and must not be read
    // after it. Refused decisions get no record.
    if (decision.accepted()) decision.record = std::move(*parsed);
    return decision;
}

namespace {
Decision decide_user_session(const json& record, const std::string& user, const Auth& auth, const TokenSettings& tokens,
                             const std::optional<std::string>& audience, const Clock& clock) {

    const json& valid = member(record, "valid");
    const json& atime = member(record, "atime");
    const json& ctime = member(record, "ctime");
    if (!valid.is_boolean()) return refuse_format(valid, atime, ctime);
    // Checked before the types of the times, so a session marked false counts as Invalid even when
    // its atime or ctime is missing.
    if (!valid.get<bool>()) return refuse(AuthOutcome::Invalid);
    if (!atime.is_string() || !ctime.is_string()) return refuse_format(valid, atime, ctime);

    const auto last_access = parse_rfc3339(atime.get_ref<const std::string&>());
    const auto created = parse_rfc3339(ctime.get_ref<const std::string&>());
    if (!last_access || !created) return refuse_with_warning("Unable to parse atime or ctime");

    // A time-out that cannot be added leaves no bound to check: refuse rather than accept.
    const auto idle_end = add_to(auth.idle_timeout, *last_access);
    if (!idle_end) return refuse_with_warning("Unable to add timeout to atime or ctime");
    // The comparison is strict: with an idle timeout of one hour and an atime of 12:00:00, the
    // session still passes at exactly 13:00:00 and is refused after it.
    if (idle_end->instant < clock.now()) return refuse_expired();

    // Counted from ctime, so a recent atime does not extend this limit.
    const auto absolute_end = add_to(auth.absolute_timeout, *created);
    if (!absolute_end) return refuse_with_warning("Unable to add timeout to atime or ctime");
    if (absolute_end->instant < clock.now()) return refuse_expired();

    // Issued only after every check on the session has passed; a failure here still refuses the
    // request, under an outcome of its own.
    std::optional<std::string> token = issue_token(user, auth, tokens, audience, clock);
    if (!token) return refuse(AuthOutcome::TokenError);

    Decision decision;
    decision.answer.outcome = AuthOutcome::Accepted;
    decision.answer.status = 200;
    decision.answer.authorization = authorization_value(*token);
    return decision;
}
}  // namespace

}  // namespace vellgard
