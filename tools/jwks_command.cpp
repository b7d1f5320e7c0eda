/*
 * Prints the JWK Set for the given key files, exiting with 2 on wrong use and 1 when the keys
 * cannot be loaded.
 */
#include "jwks_command.hpp"

#include <iostream>
#include <variant>

#include "signing/signing_key.hpp"

int run_jwks_command(std::span<const std::string> files) {
    if (files.empty()) {
        std::cerr << "error: jwks needs at least one key file\n";
        return 2;
    }
    // The service's own reading of its key list, so that both publish the same document.
    std::string list;
    for (const std::string& file : files) {
        // The comma separates names in the list, so "a,b.pem" would be read as the two files "a"
        // and "b.pem".
        if (file.find(',') != std::string::npos) {
            std::cerr << "error: a key file name with a comma cannot be given to the service\n";
            return 2;
        }
        if (!list.empty()) list += ',';
        list += file;
    }
    auto keys = vellgard::load_signing_keys(list, "key");
    if (auto* error = std::get_if<vellgard::StartupError>(&keys)) {
        std::cerr << "error: " << vellgard::one_line(*error) << '\n';
        return 1;
    }
    std::cout << vellgard::jwks_json(std::get<std::vector<vellgard::SigningKey>>(keys)) << '\n';
    return 0;
}
