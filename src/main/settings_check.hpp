#pragma once
// What start-up would find wrong in the configuration file and the environment, found without
// connecting or listening, by the very readers start-up uses: `vellgard-session check` runs it
// before a restart.
#include <string>
#include <vector>

#include "nats/settings.hpp"

namespace vellgard {

struct SettingsCheck {
    // One line per fault, each as start-up would report it (text and causes on one line).
    std::vector<std::string> errors;
    // What start-up would log as warnings (a key file that others can read).
    std::vector<std::string> warnings;
};

// Reads the file and the variables as start-up does; every reader runs, so that each fault is
// named at once (start-up stops at the first).
SettingsCheck check_settings(const std::string& config_file, const Environment& env);

}  // namespace vellgard
