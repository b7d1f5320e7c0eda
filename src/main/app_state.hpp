#pragma once
#include <functional>
#include <memory>

#include "config/config.hpp"
#include "main/token.hpp"
#include "session_store/session_bucket.hpp"

namespace vellgard {

class Metrics;

// What every request receives: the bucket handle (all copies share the one connection) and
// the settings, which live unchanged until the process ends and are never copied.
struct AppState {
    SessionBucket session_bucket;
    const Auth* auth_settings = nullptr;
    // Null unless the metrics listener is on (VELLGARD_METRICS_ADDR).
    std::shared_ptr<Metrics> metrics;
    // Called once each refresh has ended, whatever its result, so that tests can wait for it;
    // empty in the service.
    std::function<void()> refresh_ended = {};
    // How tokens are signed and what they claim; lives, unchanged, as long as `auth_settings`.
    const TokenSettings* token_settings = &kSpecifiedTokenSettings;
};

}  // namespace vellgard
