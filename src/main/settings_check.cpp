/*
 * Runs the start-up readers once and sorts what they found into errors and warnings, carrying on
 * even when the configuration itself failed to load. The NATS settings are tried on a throwaway
 * options object, from which no connection is made.
 */
#include "main/settings_check.hpp"

#include <nats/nats.h>

#include "main/startup_settings.hpp"
#include "nats/client_options.hpp"

namespace vellgard {

SettingsCheck check_settings(const std::string& config_file, const Environment& env) {
    SettingsCheck check;
    const StartupSettings read = read_startup_settings(config_file, env);
    if (const auto* message = std::get_if<std::string>(&read.config)) {
        check.errors.push_back("cannot load " + config_file + ": " + *message);
    }
    if (const auto* error = std::get_if<std::string>(&read.log_format)) check.errors.push_back(*error);
    for (const auto& fault : read.faults) check.errors.push_back(one_line(fault));
    for (const auto& key : read.request.tokens.keys) {
        if (!key.warning.empty()) check.warnings.push_back(key.warning);
    }
    if (read.service.nats) {
        // The files the variables name, read as the connect reads them; nothing is sent.
        natsOptions* options = nullptr;
        if (natsOptions_Create(&options) == NATS_OK) {
            if (const auto refused = apply_nats_settings(*read.service.nats, options)) {
                check.errors.push_back(one_line(*refused));
            }
            // Reached for refused and accepted settings alike: the options are created here and no
            // connection takes them over.
            natsOptions_Destroy(options);
        }
    }
    return check;
}

}  // namespace vellgard
