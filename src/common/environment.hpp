#pragma once
// Where start-up's readers take the variables from: the process's environment, or a table in
// tests and in `vellgard-session check`.
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace vellgard {

// A variable's value, or nothing when it is unset. An empty value counts as unset.
using Environment = std::function<std::optional<std::string>(const char* name)>;

// The process's own environment.
inline std::optional<std::string> process_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

}  // namespace vellgard
