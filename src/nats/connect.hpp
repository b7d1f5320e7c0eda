#pragma once
// Opening a nats.c connection, for the service and the operator's tool alike.
#include <nats/nats.h>

#include "nats/settings.hpp"

namespace vellgard {

// How often a refused connect that signs the server's nonce is tried in all.
inline constexpr int kSignedConnectAttempts = 3;

// natsConnection_Connect with `options`. With an NKey or a credentials file, a refused
// authorization is tried again on a fresh connection (so with a fresh nonce), up to
// kSignedConnectAttempts in all; `retries` (when given) counts the extra attempts made.
natsStatus open_nats_connection(natsConnection** connection, natsOptions* options, const NatsSettings& settings,
                                int* retries = nullptr);

}  // namespace vellgard
