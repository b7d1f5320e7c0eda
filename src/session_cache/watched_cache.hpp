#pragma once
// The session cache kept by a watch of the bucket (VELLGARD_SESSION_CACHE): a push consumer of
// every change of the bucket's subjects, new messages only, with idle heartbeats and flow
// control, delivered on the process's one connection. Lookups are answered from the cache only
// while the watch can vouch for it (watch_health.hpp); at any doubt the cache is emptied at
// once, lookups go to the store, and the watch is made again.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nats/nats.h>

#include "session_cache/session_cache.hpp"
#include "session_cache/watch_health.hpp"
#include "session_store/session_bucket.hpp"

namespace vellgard {

class NatsConnection;

// The cache's figures at scrape time.
struct CacheFacts {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;  // lookups that went to the store, the cache not vouched for included
    std::size_t entries = 0;
    std::size_t bytes = 0;
    std::array<std::uint64_t, kCacheResets.size()> resets{};
    std::optional<double> lag_seconds;  // now minus the last change's time; none before the first
};

class WatchedCache : public std::enable_shared_from_this<WatchedCache> {
public:
    // The heartbeat the consumer is asked for, and how often the watch looks at its health.
    static constexpr std::chrono::milliseconds kHeartbeat{500};
    static constexpr std::chrono::milliseconds kLook{100};
    // How often the stream's leader is asked for its last sequence.
    static constexpr std::chrono::milliseconds kProbe{500};
    // Messages and bytes the subscription may hold before it drops (a doubt).
    static constexpr int kPendingMessages = 65'536;
    static constexpr int kPendingBytes = 64 << 20;

    // Starts the watch of `bucket`'s bucket; its timer runs on `io`.
    static std::shared_ptr<WatchedCache> start(const SessionBucket& bucket, std::size_t max_bytes,
                                               boost::asio::io_context& io,
                                               std::chrono::milliseconds window = WatchHealth::kDefaultWindow);
    WatchedCache(const WatchedCache&) = delete;
    WatchedCache& operator=(const WatchedCache&) = delete;
    ~WatchedCache();

    // The key's latest entry, as SessionBucket::get_latest: from the cache while the watch vouches
    // for it (then `done` runs at once, on this thread), else from the store.
    void get_latest(std::string_view key, const boost::asio::any_io_executor& executor,
                    SessionBucket::LookupDone done);

    // Whether the cache may be served from now; a first doubt empties it.
    bool vouched();
    CacheFacts facts() const;
    // Ends the watch: no more messages are read (for tests and the process's end).
    void stop();

private:
    struct Subscription;
    WatchedCache(const SessionBucket& bucket, std::size_t max_bytes, boost::asio::io_context& io,
                 std::chrono::milliseconds window);

    static void on_message(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
    static void on_subscription_complete(void* closure);
    void read(std::uint64_t watch, natsMsg* msg);
    void look();
    void schedule();
    // Under mutex_: empties the cache for the doubt `cause`, counted once per doubt.
    void reset_locked(CacheReset cause);
    void restart();
    void probe();
    // Under mutex_: a failing check is a doubt only once the health says so.
    bool vouched_locked(std::chrono::steady_clock::time_point now);

    SessionBucket bucket_;
    std::string key_prefix_;  // "$KV.<bucket>."
    SessionCache cache_;
    boost::asio::steady_timer timer_;

    mutable std::mutex mutex_;
    WatchHealth health_;
    bool confirmed_ = false;      // the server made the consumer
    bool reset_counted_ = false;  // the present doubt has emptied the cache
    bool stopped_ = false;
    std::uint64_t watch_ = 0;     // the present subscription's number
    natsSubscription* subscription_ = nullptr;
    std::int64_t dropped_ = 0;
    std::chrono::steady_clock::time_point last_start_{};
    bool probing_ = false;
    std::chrono::steady_clock::time_point last_probe_{};
    std::string leader_;  // the stream's leader as the last probe named it

    std::atomic<std::uint64_t> hits_{0};
    std::atomic<std::uint64_t> misses_{0};
    std::array<std::atomic<std::uint64_t>, kCacheResets.size()> resets_{};
    std::atomic<std::int64_t> last_change_ns_{0};
};

}  // namespace vellgard
