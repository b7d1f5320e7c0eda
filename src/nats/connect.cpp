#include "nats/connect.hpp"

namespace vellgard {

natsStatus open_nats_connection(natsConnection** connection, natsOptions* options, const NatsSettings& settings,
                                int* retries) {
    natsStatus status = natsConnection_Connect(connection, options);
    // nats.c before 3.8.0 sends no nonce signature when its first byte is zero, about one connect
    // in 256 ("random authentication error due to missing signature", fixed in nats.c 3.8.0).
    for (int attempt = 1; attempt < kSignedConnectAttempts && status == NATS_CONNECTION_AUTH_FAILED &&
                          signs_nonce(settings);
         ++attempt) {
        if (retries != nullptr) ++*retries;
        *connection = nullptr;
        status = natsConnection_Connect(connection, options);
    }
    return status;
}

}  // namespace vellgard
