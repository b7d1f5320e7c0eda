/*
 * Reads the switch for the access log and writes one log message per decided request. decided()
 * passes the text built by access_line() to the logging facade at level Info, so the maximum level
 * and the output format set there apply to it too.
 */
#include "main/access_log.hpp"

#include <cstdio>

#include "logger/log_format.hpp"
#include "logger/logger.hpp"

namespace vellgard {
namespace {

// A quoted field, JSON-escaped and cut to the limit; "-" when empty.
void append_field(std::string& line, std::string_view name, std::string_view value) {
    line += ' ';
    line += name;
    line += '=';
    if (value.empty()) {
        line += '-';
        return;
    }
    if (value.size() > kAccessFieldLimit) {
        // The limit counts bytes before escaping, and the dots come on top of it. A cut inside a
        // multi-byte character leaves stray bytes, which json_string() replaces with U+FFFD.
        line += logging::json_string(std::string(value.substr(0, kAccessFieldLimit)) + "...");
    } else {
        line += logging::json_string(value);
    }
}

}  // namespace

std::variant<bool, StartupError> read_access_log(const Environment& env) {
    const auto value = env(kAccessLogVariable);
    if (!value || *value == "0") return false;
    if (*value == "1") return true;
    return StartupError{std::string(kAccessLogVariable) + " must be 0 or 1", {}};
}

std::string access_line(const DecidedRequest& request) {
    std::string line = "outcome=";
    line += label_of(request.outcome);
    line += " status=" + std::to_string(request.status);
    append_field(line, "user", request.user);
    append_field(line, "host", request.host);
    // The query may carry secrets of the site (tokens, codes): only its presence is shown.
    std::string uri(request.uri.substr(0, request.uri.find('?')));
    // Without a "?" the whole URI was copied and the sizes are equal. "/a?x=1" shows as "/a?*",
    // and so does "/a?" with its empty query.
    if (uri.size() < request.uri.size()) uri += "?*";
    append_field(line, "uri", uri);
    line += request.outcome == AuthOutcome::NoCookie ? " session=-" : " session=*";
    char took[32];
    std::snprintf(took, sizeof took, " took_ms=%.3f", std::chrono::duration<double, std::milli>(request.took).count());
    line += took;
    return line;
}

void AccessLogObserver::decided(const DecidedRequest& request) {
    logging::log(logging::Level::Info, kAccessLogTarget, access_line(request));
}

}  // namespace vellgard
