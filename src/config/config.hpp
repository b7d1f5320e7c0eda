#pragma once
// The configuration file: loading and mapping it (config.cpp over yaml_document and
// value_description) and its printed form (config_print.cpp).
#include <string>
#include <variant>

#include "config/iso_duration.hpp"

namespace vellgard {

struct Auth {
    IsoDuration idle_timeout;
    IsoDuration absolute_timeout;
    std::string vexor_psk;
};

struct Config {
    Auth auth;
};

// The loaded configuration, or the message of the first fault.
std::variant<Config, std::string> load_config(const std::string& path);

// The same from the file's text.
std::variant<Config, std::string> config_from_text(const std::string& text);

// The printed form without its final line end; the key is always masked.
std::string format_config(const Config& config);

// The same as one JSON object on one line, the key masked:
// {"auth":{"idle_timeout":{"year":0.0,...},"absolute_timeout":{...},"vexor_psk":"********"}}.
std::string format_config_json(const Config& config);

// Writes format_config and a line end to standard output.
void print_config(const Config& config);

}  // namespace vellgard
