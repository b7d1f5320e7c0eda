#pragma once
#include <span>
#include <string_view>

namespace vellgard {

// The whole life of the process: start-up in its fixed order, then serving. Returns the exit
// status when start-up fails; serving never returns.
int run_service(std::span<const std::string_view> args);

}  // namespace vellgard
