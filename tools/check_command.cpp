#include "check_command.hpp"

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>

#include "main/settings_check.hpp"
#include "tool_nats.hpp"

namespace vellgard::tool {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The assignments of an env file as systemd reads an EnvironmentFile=: "NAME=VALUE" lines, blank
// lines and lines starting with "#" or ";" skipped, the value unquoted when it is wholly in single
// or double quotes. Written here: systemd's own reader is not a library. (Escapes and
// continuation lines, which the env files of this package never use, are taken literally.)
void read_env_file(const std::string& path, std::map<std::string, std::string>& into) {
    std::ifstream in(path);
    if (!in) throw Failure{"cannot read the env file " + path};
    std::string line;
    while (std::getline(in, line)) {
        const std::string_view text = trimmed(line);
        if (text.empty() || text.front() == '#' || text.front() == ';') continue;
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;  // systemd ignores such a line too
        const std::string_view name = trimmed(text.substr(0, equals));
        std::string_view value = trimmed(text.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        into[std::string(name)] = std::string(value);
    }
}

}  // namespace

int run_check_command(const std::optional<std::string>& config, const std::vector<std::string>& env_files) {
    std::map<std::string, std::string> assigned;
    for (const auto& file : env_files) read_env_file(file, assigned);
    const Environment env = [&assigned](const char* name) -> std::optional<std::string> {
        if (const auto it = assigned.find(name); it != assigned.end()) {
            if (it->second.empty()) return std::nullopt;
            return it->second;
        }
        return process_environment(name);
    };
    const SettingsCheck check = check_settings(config.value_or(kServiceConfig), env);
    for (const auto& warning : check.warnings) std::cout << "warning: " << warning << '\n';
    for (const auto& error : check.errors) std::cout << "error: " << error << '\n';
    if (!check.errors.empty()) return 1;
    std::cout << "ok\n";
    return 0;
}

}  // namespace vellgard::tool
