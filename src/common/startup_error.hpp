#pragma once
// A failure of start-up, returned to the entry point and reported there once.
#include <string>
#include <vector>

namespace vellgard {

// Its text and the chain of underlying causes.
struct StartupError {
    std::string text;
    std::vector<std::string> causes;
};

}  // namespace vellgard
