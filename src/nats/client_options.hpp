#pragma once
// The settings applied to nats.c's connection options.
#include <optional>
#include <string_view>

#include <nats/nats.h>

#include "common/startup_error.hpp"
#include "nats/settings.hpp"

namespace vellgard {

// Pure: whether a PEM text holds a private key under a passphrase (PKCS#8 or the older
// "Proc-Type: 4,ENCRYPTED" form).
bool holds_encrypted_key(std::string_view pem);

// Sets the servers, credentials and TLS on `options`, reading the files the settings name. The
// error names the variable and the file, never their content.
std::optional<StartupError> apply_nats_settings(const NatsSettings& settings, natsOptions* options);

}  // namespace vellgard
