#pragma once
// What the auth route's requests are decided with: the settings of the moment, and the context
// that the route and every request under way share.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "config/config.hpp"
#include "config/iso_duration.hpp"
#include "main/refresh_memory.hpp"
#include "main/site_answer.hpp"
#include "main/token.hpp"
#include "metrics/request_observer.hpp"
#include "site_access/site_access_settings.hpp"
#include "session_store/session_bucket.hpp"

namespace vellgard {

class WatchedCache;

// What a request is decided with: the configuration's `auth` section and how tokens are signed.
struct RequestSettings {
    Auth auth;
    TokenSettings tokens = kSpecifiedTokenSettings;
    // VELLGARD_REFRESH_INTERVAL: set, an accepted request refreshes only a record whose "atime" is
    // older than it; none, every accepted request refreshes.
    std::optional<IsoDuration> refresh_interval = std::nullopt;
    // What a protected site's users see: the login redirect, access rules, user fields (all off
    // unless their variables are set).
    SiteAccess site = {};
};

// The settings every request reads. Without a reload they are the ones start-up loaded, for the
// life of the process; a reload replaces them whole, and a request keeps the snapshot it took
// when it was read until it ends.
class AuthSettings {
public:
    explicit AuthSettings(RequestSettings first)
        : site_access_(first.site.any()), current_(std::make_shared<const RequestSettings>(std::move(first))) {}

    std::shared_ptr<const RequestSettings> current() const {
        std::lock_guard lock(mutex_);
        return current_;
    }
    // For the requests read from now on. The old snapshot is released outside the lock.
    void replace(RequestSettings next) {
        auto fresh = std::make_shared<const RequestSettings>(std::move(next));
        std::lock_guard lock(mutex_);
        current_.swap(fresh);
    }
    // Whether any site setting is on. Their variables are read once per process (a reload reads
    // the same ones, and only the rules file again), so what the first settings say holds.
    bool site_access() const { return site_access_; }

private:
    const bool site_access_;
    // A plain mutex, not std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's internal
    // lock after a load with relaxed order, so a load and a later store are not ordered.
    mutable std::mutex mutex_;
    std::shared_ptr<const RequestSettings> current_;
};

// What the auth route's requests are decided with: the bucket handle (all copies share the one
// connection), the settings and the observer. Made once and shared, never copied per request:
// the route holds it, and every request under way (its lookup, then its refresh) holds it too,
// so that nothing a request uses goes before the request ends.
struct RequestContext {
    SessionBucket session_bucket;
    std::shared_ptr<const AuthSettings> auth_settings;
    // Never null: a NoRequestObserver while the metrics are off.
    std::shared_ptr<RequestObserver> observer;
    // Refresh writes begun and not yet ended: a draining stop waits for them.
    std::shared_ptr<std::atomic<std::size_t>> refreshes_in_flight = std::make_shared<std::atomic<std::size_t>>(0);
    // With a refresh interval only: the refreshes under way or just stored, one per session.
    std::shared_ptr<RefreshMemory> refresh_memory = nullptr;
    // With VELLGARD_SESSION_CACHE only: lookups go through the watched cache.
    std::shared_ptr<WatchedCache> session_cache = nullptr;
    // The sessions whose malformed "groups" were logged already.
    std::shared_ptr<WarnedSessions> warned_sessions = std::make_shared<WarnedSessions>();
};

}  // namespace vellgard
