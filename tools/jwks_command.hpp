#pragma once
// `vellgard-session jwks FILE...`: the JWK Set the service publishes for these key files.
#include <span>
#include <string>

// Prints the document to standard output, or an "error: ..." report; answers the exit status.
int run_jwks_command(std::span<const std::string> files);
