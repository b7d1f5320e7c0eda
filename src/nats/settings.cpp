/*
 * Builds the connection settings from environment variables, stopping at the first entry or
 * combination it refuses. Server entries are trimmed, split and judged before they are stored,
 * then the printable list, the credentials and the TLS files follow. An unset variable and an
 * empty one count the same.
 */
#include "nats/settings.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "nats/server_url.hpp"

namespace vellgard {

std::variant<NatsSettings, StartupError> read_nats_settings(const Environment& env, const std::string& default_url) {
    NatsSettings settings;
    const auto get = [&env](const char* name) { return env(name).value_or(std::string()); };

    const std::string url = get("NATS_URL");
    if (url.empty()) {
        // The default is neither split nor judged.
        settings.servers.push_back(default_url);
    } else {
        for (const std::string_view raw : split_server_list(url)) {
            const std::string_view entry = trim_blanks(raw);
            // A doubled or trailing comma in the list ends up here.
            if (entry.empty()) return StartupError{"invalid NATS_URL", {"an empty entry in the list"}};
            const UrlParts parts = split_url(entry);
            if (auto fault = url_fault(parts))
                return StartupError{"invalid NATS_URL " + redact_url_to_host(entry), {*fault}};
            if (iequals_ascii(parts.scheme, "tls")) settings.secure = true;
            // Stored as an owned string, since the entry is a view into the local url.
            settings.servers.emplace_back(entry);
        }
    }
    for (const auto& server : settings.servers) {
        if (!settings.shown.empty()) settings.shown += ", ";
        settings.shown += redact_url(server);
    }

    const std::string user = get("NATS_USER");
    const std::string password = get("NATS_PASSWORD");
    if (!password.empty() && user.empty()) return StartupError{"NATS_PASSWORD is set but NATS_USER is not", {}};
    // The check above leaves no password without a user. With neither variable set, the token is
    // simply empty.
    if (password.empty()) {
        settings.token = user;
    } else {
        settings.user = user;
        settings.password = password;
    }

    settings.creds_file = get("NATS_CREDS");
    settings.nkey_file = get("NATS_NKEY");
    if (!settings.creds_file.empty() && !settings.nkey_file.empty())
        return StartupError{"NATS_CREDS and NATS_NKEY cannot both be set", {}};

    settings.ca_file = get("NATS_CA");
    settings.cert_file = get("NATS_CERT");
    settings.key_file = get("NATS_KEY");
    if (!settings.cert_file.empty() && settings.key_file.empty())
        return StartupError{"NATS_CERT is set but NATS_KEY is not", {}};
    if (settings.cert_file.empty() && !settings.key_file.empty())
        return StartupError{"NATS_KEY is set but NATS_CERT is not", {}};
    // Testing the certificate covers the key too, as the two checks above let them through only
    // together.
    if (!settings.ca_file.empty() || !settings.cert_file.empty()) settings.secure = true;
    return settings;
}

bool signs_nonce(const NatsSettings& settings) { return !settings.nkey_file.empty() || !settings.creds_file.empty(); }

}  // namespace vellgard
