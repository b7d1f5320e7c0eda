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

// The error and its causes on one line, "text: cause: cause", for tools that report in one line.
inline std::string one_line(const StartupError& error) {
    std::string line = error.text;
    for (const auto& cause : error.causes) line += ": " + cause;
    return line;
}

}  // namespace vellgard
