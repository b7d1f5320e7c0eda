#pragma once
// The command line: one option naming the configuration file.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellgard {

struct Opts {
    std::string config_file = "/etc/auth/config.yml";
};

// Either options to run with, or what to print and the exit status (help, version, errors).
struct OptsOutcome {
    std::optional<Opts> opts;
    std::string out_text;  // for standard output (help, version)
    std::string err_text;  // for standard error (command-line errors)
    int exit_code = 0;
};

// args[0] is the program as started; the help screen shows its file name.
OptsOutcome parse_opts(std::span<const std::string_view> args);

}  // namespace vellgard
