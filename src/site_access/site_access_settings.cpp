#include "site_access/site_access_settings.hpp"

#include "common/regular_file.hpp"
#include "common/text.hpp"

namespace vellgard {

namespace {

std::optional<std::string> variable(const Environment& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The file's bytes: a regular file of at most kMaxAccessRulesFile bytes, opened without blocking so
// that a FIFO cannot hold start-up or a reload.
std::variant<std::string, StartupError> read_bounded(const std::string& path) {
    const std::string name = std::string(kAccessRulesVariable) + " file " + path;
    const auto fault = [&](const FileFault& found) {
        switch (found.kind) {
            case FileFault::Kind::NotRegular:
                return StartupError{name + " is not a regular file", {}};
            case FileFault::Kind::TooLarge:
                return StartupError{name + " is too large (more than 1 MiB)", {}};
            case FileFault::Kind::Os:
                break;
        }
        return StartupError{"cannot read " + name, {os_error_text(found.os_error)}};
    };
    auto opened = RegularFile::open(path);
    if (auto* found = std::get_if<FileFault>(&opened)) return fault(*found);
    std::string data;
    auto read = std::get<RegularFile>(opened).read_all(kMaxAccessRulesFile, data);
    if (auto* found = std::get_if<FileFault>(&read)) return fault(*found);
    return data;
}

}  // namespace

std::variant<AccessRules, StartupError> read_access_rules_file(const std::string& path) {
    auto text = read_bounded(path);
    if (auto* error = std::get_if<StartupError>(&text)) return *error;
    auto rules = parse_access_rules(std::get<std::string>(text));
    if (auto* reason = std::get_if<std::string>(&rules)) {
        return StartupError{"invalid " + std::string(kAccessRulesVariable) + " file " + path, {*reason}};
    }
    return std::get<AccessRules>(std::move(rules));
}

std::variant<SiteAccess, StartupError> read_site_access(const Environment& env) {
    SiteAccess site;
    if (const auto url = variable(env, kLoginUrlVariable)) {
        auto parsed = parse_login_url(*url);
        if (auto* reason = std::get_if<std::string>(&parsed)) {
            return StartupError{"invalid " + std::string(kLoginUrlVariable), {*reason}};
        }
        site.login = std::get<LoginRedirect>(std::move(parsed));
    }
    if (const auto domains = variable(env, kRedirectDomainsVariable)) {
        if (!site.login) {
            return StartupError{std::string(kRedirectDomainsVariable) + " is set but " + kLoginUrlVariable + " is not", {}};
        }
        if (auto reason = add_redirect_domains(*site.login, *domains)) {
            return StartupError{"invalid " + std::string(kRedirectDomainsVariable), {*reason}};
        }
    }
    if (const auto path = variable(env, kAccessRulesVariable)) {
        auto rules = read_access_rules_file(*path);
        if (auto* error = std::get_if<StartupError>(&rules)) return *error;
        site.rules = std::get<AccessRules>(std::move(rules));
        site.rules_file = *path;
    }
    if (const auto headers = variable(env, kUserHeadersVariable)) {
        if (*headers != "0" && *headers != "1") return StartupError{std::string(kUserHeadersVariable) + " must be 0 or 1", {}};
        site.user_headers = *headers == "1";
    }
    return site;
}

}  // namespace vellgard
