#pragma once
// `vellgard-session check [--config FILE] [--env-file FILE]...`: whether the service would start
// with this configuration file and environment, told without starting it.
#include <optional>
#include <string>
#include <vector>

namespace vellgard::tool {

inline constexpr const char* kServiceConfig = "/etc/auth/config.yml";

// Prints each fault as "error: ..." (and each warning as "warning: ...") on standard output, or
// "ok"; answers 1 when there was a fault, else 0. The environment is this process's, with the
// assignments of the env files (systemd's EnvironmentFile= form) over it, later files winning.
int run_check_command(const std::optional<std::string>& config, const std::vector<std::string>& env_files);

}  // namespace vellgard::tool
