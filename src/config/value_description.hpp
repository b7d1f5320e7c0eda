#pragma once
// How a YAML value is named in an "invalid type" message (`integer of 2 bytes`, `string of 5
// bytes`, `map`, ...: never its content), and the fixed-point layout of the shortest round-trip
// digits that it shares with the configuration print.
#include <string>

#include "config/yaml_document.hpp"

namespace vellgard::config_yaml {

// An empty or null plain scalar stands for an empty mapping where a mapping is expected.
bool is_null_scalar(const Event& e);

// The found value as an "invalid type" message names it.
std::string describe(const Event& e);

// The shortest round-trip digits written out without an exponent, with at least one digit
// after the point (1e15f gives 1000000000000000.0, not the exact 999999986991104.0).
std::string fixed_text(double v);
std::string fixed_text(float v);

}  // namespace vellgard::config_yaml
