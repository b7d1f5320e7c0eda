#include "site_access/site_access_settings.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"

namespace vellgard {

namespace {

std::optional<std::string> variable(const SiteEnvironment& env, const char* name) {
    auto value = env(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

// The file's bytes: a regular file (opened without blocking, so that a FIFO cannot hold start-up)
// of at most kMaxAccessRulesFile bytes.
std::variant<std::string, StartupError> read_bounded(const std::string& path) {
    const std::string name = std::string(kAccessRulesVariable) + " file " + path;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return StartupError{"cannot read " + name, {os_error_text(errno)}};
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
        ::close(fd);
        return StartupError{name + " is not a regular file", {}};
    }
    std::string data;
    char buffer[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int code = errno;
            ::close(fd);
            return StartupError{"cannot read " + name, {os_error_text(code)}};
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxAccessRulesFile) {
            ::close(fd);
            return StartupError{name + " is too large (more than 1 MiB)", {}};
        }
    }
    ::close(fd);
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

std::variant<SiteAccess, StartupError> read_site_access(const SiteEnvironment& env) {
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
