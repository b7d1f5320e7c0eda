/*
 * Answers lookups from the cache while a watch on the bucket vouches for it, and from the bucket
 * otherwise. restart() opens a numbered watch and asks the server for its consumer; deliveries
 * pass through on_message() to read(), while a timer runs look(), which notices doubts, starts the
 * next watch and sends probes to the stream's leader. Lookups, deliveries and the timer meet at
 * mutex_, which guards the watch's state and health_. The callbacks of the timer, the subscription
 * and the watch's requests hold weak references, so they do not keep the cache alive.
 */
#include "session_cache/watched_cache.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "nats/connection.hpp"
#include "nats/kv_requests.hpp"
#include "session_cache/watch_message.hpp"

namespace vellgard {

namespace asio = boost::asio;

// nats.c's closure of one subscription: which watch it belongs to; freed once nats.c is done
// with the subscription.
struct WatchedCache::Subscription {
    // Weak, so that an open subscription does not keep its cache from being destroyed.
    std::weak_ptr<WatchedCache> owner;
    std::uint64_t watch = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

// The least time between two starts, so that a watch failing at once is not made again at every
// look.
constexpr std::chrono::milliseconds kRestartPause{1000};
// A consumer the server has not confirmed within this is made again.
constexpr std::chrono::milliseconds kConfirmWait{5000};
// Nothing here deletes the consumer of a replaced watch: the server removes it once it has been
// inactive for these five seconds.
constexpr std::int64_t kInactiveThresholdNs = 5'000'000'000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every status but Found becomes "no entry", so a failed lookup must be held back before this, as
// get_latest() does.
SessionCache::Known known_of(const LookupResult& result) {
    if (result.status == LookupResult::Status::Found) return SessionCache::Known{true, result.entry};
    return SessionCache::Known{};
}

// The ephemeral push consumer of every key's changes from now on, without acknowledgements.
std::string consumer_request(const std::string& stream, const std::string& deliver, const std::string& filter) {
    // The heartbeat keeps a quiet bucket from looking silent, and flow control makes the server
    // send the requests that read() answers. Without acknowledgements nothing is delivered again,
    // so a missed change shows only as a gap in the sequence.
    const nlohmann::json config = {
        {"deliver_subject", deliver},
        {"deliver_policy", "new"},
        {"ack_policy", "none"},
        {"replay_policy", "instant"},
        {"filter_subject", filter},
        {"flow_control", true},
        {"idle_heartbeat", std::chrono::nanoseconds(WatchedCache::kHeartbeat).count()},
        {"mem_storage", true},
        {"num_replicas", 1},
        {"inactive_threshold", kInactiveThresholdNs},
    };
    return nlohmann::json{{"stream_name", stream}, {"config", config}}.dump();
}

}  // namespace

WatchedCache::WatchedCache(const SessionBucket& bucket, std::size_t max_bytes, asio::io_context& io,
                           std::chrono::milliseconds window)
    : bucket_(bucket), key_prefix_(kv::key_subject(bucket.name(), "")), cache_(max_bytes), timer_(io), health_(window) {}

std::shared_ptr<WatchedCache> WatchedCache::start(const SessionBucket& bucket, std::size_t max_bytes,
                                                  asio::io_context& io, std::chrono::milliseconds window) {
    // restart() and schedule() call weak_from_this(), which gives a usable reference only once a
    // shared_ptr owns the object; the constructor therefore cannot call them.
    std::shared_ptr<WatchedCache> cache(new WatchedCache(bucket, max_bytes, io, window));
    cache->restart();
    cache->schedule();
    return cache;
}

WatchedCache::~WatchedCache() { stop(); }

void WatchedCache::stop() {
    natsSubscription* subscription = nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        confirmed_ = false;
        // Taken out under the lock, so that stop() and restart() cannot both destroy the same
        // subscription.
        subscription = std::exchange(subscription_, nullptr);
    }
    timer_.cancel();
    if (subscription != nullptr) {
        bucket_.connection()->unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
    }
    cache_.clear();
}

void WatchedCache::get_latest(std::string_view key, const asio::any_io_executor& executor,
                              SessionBucket::LookupDone done) {
    // Without a watch to vouch for it the cache is neither read nor marked, and the bucket's
    // answer is not stored.
    if (!vouched()) {
        misses_.fetch_add(1, std::memory_order_relaxed);
        bucket_.get_latest(key, executor, std::move(done));
        return;
    }
    std::uint64_t generation = 0;
    if (auto known = cache_.find(key, generation)) {
        hits_.fetch_add(1, std::memory_order_relaxed);
        LookupResult result;
        result.status = known->found ? LookupResult::Status::Found : LookupResult::Status::NotFound;
        result.entry = std::move(known->entry);
        // On a hit the callback runs inside this call, on the caller's thread and not through the
        // executor, so the caller must not hold a lock that the callback needs.
        done(std::move(result));
        return;
    }
    misses_.fetch_add(1, std::memory_order_relaxed);
    // The callback owns a copy of the key, since the caller's view may be gone when the answer
    // comes, and a shared reference that keeps the cache alive until then.
    bucket_.get_latest(key, executor,
                       [self = shared_from_this(), key = std::string(key), generation,
                        done = std::move(done)](LookupResult result) mutable {
                           // A failure says nothing about the key. Its mark stays, so a change
                           // from the watch can still fill it.
                           if (result.status != LookupResult::Status::Failed)
                               self->cache_.store_looked_up(key, known_of(result), generation);
                           done(std::move(result));
                       });
}

bool WatchedCache::vouched() {
    const std::lock_guard lock(mutex_);
    return vouched_locked(Clock::now());
}

// More than a test: when the check ends in a doubt, the cache is emptied here, so a lookup that
// notices it first need not wait for the timer. Expects mutex_ to be held.
bool WatchedCache::vouched_locked(Clock::time_point now) {
    if (!confirmed_) return false;
    const auto& connection = bucket_.connection();
    if (const auto cause = health_.check(now, connection->connected(), connection->reconnects())) {
        // Not yet heard from the leader is no doubt of its own.
        if (!health_.running()) reset_locked(*cause);
        return false;
    }
    return true;
}

void WatchedCache::reset_locked(CacheReset cause) {
    // One reset for each watch: later causes are neither counted nor clear the cache again, until
    // restart() lowers the flag.
    if (reset_counted_) return;
    reset_counted_ = true;
    confirmed_ = false;
    // The enumerator's value is the index, so the counters follow the order of CacheReset.
    resets_[static_cast<std::size_t>(cause)].fetch_add(1, std::memory_order_relaxed);
    cache_.clear();
}

// The figures are read one after another without a common lock, so they need not belong to the
// same moment.
CacheFacts WatchedCache::facts() const {
    CacheFacts facts;
    facts.hits = hits_.load(std::memory_order_relaxed);
    facts.misses = misses_.load(std::memory_order_relaxed);
    facts.entries = cache_.entries();
    facts.bytes = cache_.bytes();
    for (std::size_t i = 0; i < resets_.size(); ++i) facts.resets[i] = resets_[i].load(std::memory_order_relaxed);
    // Zero means that no change has been applied yet. The lag is the age of the last change by
    // this host's clock against the stream's timestamp, so it also grows while nobody writes.
    if (const std::int64_t last = last_change_ns_.load(std::memory_order_relaxed); last != 0)
        facts.lag_seconds = double(now_ns() - last) / 1e9;
    return facts;
}

void WatchedCache::on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    const auto* subscription = static_cast<const Subscription*>(closure);
    // Holding the owner for the length of the call keeps it from being destroyed during read();
    // the message is destroyed whether or not an owner is left.
    if (const auto owner = subscription->owner.lock()) owner->read(subscription->watch, msg);
    natsMsg_Destroy(msg);
}

void WatchedCache::on_subscription_complete(void* closure) { delete static_cast<Subscription*>(closure); }

void WatchedCache::read(std::uint64_t watch, natsMsg* msg) {
    const char* reply = natsMsg_GetReply(msg);
    const kv::StatusLine status = kv::status_line(msg);
    // These are views into the message, which on_message() keeps until read() returns.
    const WatchMessageParts parts{natsMsg_GetSubject(msg),
                                  reply != nullptr ? std::string_view(reply) : std::string_view(),
                                  status.code,
                                  status.description,
                                  kv::header(msg, "Nats-Last-Consumer"),
                                  kv::header(msg, "Nats-Consumer-Stalled"),
                                  kv::header(msg, "KV-Operation"),
                                  kv::data(msg)};
    WatchEvent event = read_watch_message(parts, key_prefix_);
    std::string answer;  // a flow-control or stall reply to send
    {
        const std::lock_guard lock(mutex_);
        // Each consumer counts from 1, so a late message of a replaced watch would pass for a gap
        // in the present one.
        if (watch != watch_ || stopped_ || !health_.running()) return;
        const auto now = Clock::now();
        if (auto* change = std::get_if<WatchedChange>(&event)) {
            // The sequence is checked before the change is applied: one that reveals a gap does
            // not enter the cache, which is emptied below instead.
            health_.message(change->facts.consumer_sequence, change->facts.stream_sequence, now);
            if (health_.running()) {
                cache_.apply_change(change->entry);
                last_change_ns_.store(change->facts.time_ns, std::memory_order_relaxed);
            }
        } else if (auto* heartbeat = std::get_if<WatchHeartbeat>(&event)) {
            health_.heartbeat(heartbeat->last_consumer_sequence, now);
            answer = std::move(heartbeat->stalled_reply);
        } else if (auto* flow = std::get_if<WatchFlowControl>(&event)) {
            answer = std::move(flow->reply);
        } else {
            health_.doubt(CacheReset::ConsumerGone);
        }
        // Done under the same lock as the doubt, so no call of vouched() can come between the two.
        if (const auto cause = health_.stopped_by()) reset_locked(*cause);
    }
    if (!answer.empty()) {
        // Not on nats.c's delivery thread: the publish takes the socket's lock.
        asio::post(timer_.get_executor(), [self = weak_from_this(), answer = std::move(answer)] {
            if (const auto held = self.lock()) held->bucket_.connection()->publish(answer, {});
        });
    }
}

void WatchedCache::schedule() {
    timer_.expires_after(kLook);
    // The timer is set again only after look() returns, so the looks of this chain do not overlap.
    // A cancelled wait or a missing owner ends the chain.
    timer_.async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (const auto held = self.lock()) {
            held->look();
            held->schedule();
        }
    });
}

void WatchedCache::look() {
    bool again = false;
    bool probe_now = false;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        const auto now = Clock::now();
        if (subscription_ != nullptr) {
            int64_t dropped = 0;
            // The client's count runs on for the life of the subscription, so only a rise above
            // the last one seen is a new loss.
            if (natsSubscription_GetDropped(subscription_, &dropped) == NATS_OK && dropped > dropped_) {
                dropped_ = dropped;
                health_.doubt(CacheReset::SlowConsumer);
            }
        }
        // Covers a creation request whose answer is late or does not come; otherwise the watch
        // would stay unconfirmed and the cache unused.
        if (!confirmed_ && health_.running() && now - last_start_ > kConfirmWait) health_.doubt(CacheReset::ConsumerGone);
        const auto& connection = bucket_.connection();
        // Called for its effect, not its result: a doubt then empties the cache even when no
        // lookup comes by.
        if (health_.running()) vouched_locked(now);
        // Catches doubts set without a reset, such as those just above or a failed subscribe in
        // restart(). A watch that was never started also reports a cause, and the test of
        // last_start_ keeps that from being counted.
        if (const auto cause = health_.stopped_by(); cause && !reset_counted_ && last_start_ != Clock::time_point{})
            reset_locked(*cause);
        // While the connection is down no restart is tried; the first look after it returns makes
        // one, if the pause is over.
        again = !health_.running() && connection->connected() && now - last_start_ >= kRestartPause;
        probe_now = health_.running() && !probing_ && now - last_probe_ >= kProbe;
        if (probe_now) {
            // Raised under the lock so that only one probe is under way; the answer's handler
            // lowers it, even after a failure.
            probing_ = true;
            last_probe_ = now;
        }
    }
    // restart() takes mutex_ itself, so both actions are decided under the lock and carried out
    // after it.
    if (again) restart();
    if (probe_now) probe();
}

void WatchedCache::probe() {
    // Taken before the request leaves, so the answer's age counts from the earliest moment it can
    // describe.
    const auto sent = Clock::now();
    bucket_.connection()->request(
        "$JS.API.STREAM.INFO." + kv::stream_name(bucket_.name()), {}, std::nullopt,
        [self = weak_from_this(), sent, executor = timer_.get_executor()](ReplyMessage reply, RequestFailure failure,
                                                                           std::string_view) {
            std::optional<StreamState> stream;
            // The reply is read here and only the plain result travels on to the executor, where
            // the mutex is taken.
            if (failure == RequestFailure::None && reply) stream = read_stream_info(kv::data(reply.get()));
            asio::post(executor, [self, sent, stream = std::move(stream)] {
                const auto held = self.lock();
                if (!held) return;
                const std::lock_guard lock(held->mutex_);
                held->probing_ = false;
                if (!stream) return;
                if (const std::string& leader = stream->leader; !leader.empty()) {
                    // The first name heard is no change. The name outlasts restarts, so a leader
                    // that changed between two watches is noticed as well.
                    const bool changed = !held->leader_.empty() && leader != held->leader_;
                    held->leader_ = leader;
                    if (changed && held->health_.running()) {
                        held->health_.doubt(CacheReset::LeaderChange);
                        held->reset_locked(CacheReset::LeaderChange);
                        return;
                    }
                }
                // Probes carry no watch number: leader_answered() drops those sent before the
                // present start by their time.
                held->health_.leader_answered(sent, stream->last_sequence);
            });
        });
}

// The order matters: first the state is reset, then the old subscription ended and the new one
// opened, and only then is the consumer requested, so that its first message finds a subscriber.
void WatchedCache::restart() {
    const auto& connection = bucket_.connection();
    natsSubscription* old = nullptr;
    std::uint64_t watch = 0;
    {
        const std::lock_guard lock(mutex_);
        if (stopped_) return;
        old = std::exchange(subscription_, nullptr);
        // From here on, messages and creation answers of the former watch no longer match and are
        // dropped.
        watch = ++watch_;
        confirmed_ = false;
        reset_counted_ = false;
        dropped_ = 0;
        last_start_ = Clock::now();
        health_.started(last_start_, connection->reconnects());
    }
    if (old != nullptr) {
        connection->unsubscribe(old);
        natsSubscription_Destroy(old);
    }
    // With the number in the subject, a former consumer that is still sending cannot reach the new
    // subscription.
    const std::string deliver = connection->inbox_prefix() + "watch." + std::to_string(watch);
    auto* closure = new Subscription{weak_from_this(), watch};
    natsSubscription* subscription = nullptr;
    natsStatus status = connection->subscribe(&subscription, deliver, &WatchedCache::on_message, closure);
    if (status != NATS_OK) {
        // No completion callback is set yet, so the closure must be freed here; after the
        // registration below, on_subscription_complete() frees it.
        delete closure;
        const std::lock_guard lock(mutex_);
        health_.doubt(CacheReset::ConsumerGone);
        return;
    }
    natsSubscription_SetOnCompleteCB(subscription, &WatchedCache::on_subscription_complete, closure);
    // Beyond these limits the client drops messages, which look() finds in the dropped count.
    natsSubscription_SetPendingLimits(subscription, kPendingMessages, kPendingBytes);
    {
        const std::lock_guard lock(mutex_);
        // stop() or another restart() may have run during the subscribe and could not see this
        // subscription, so it has to be ended here.
        if (stopped_ || watch != watch_) {
            connection->unsubscribe(subscription);
            natsSubscription_Destroy(subscription);
            return;
        }
        subscription_ = subscription;
    }
    const std::string stream = kv::stream_name(bucket_.name());
    // The ">" matches one or more tokens, so keys that contain dots are watched too.
    connection->request("$JS.API.CONSUMER.CREATE." + stream, consumer_request(stream, deliver, key_prefix_ + ">"),
                        std::nullopt,
                        [self = weak_from_this(), watch, executor = timer_.get_executor()](
                            ReplyMessage reply, RequestFailure failure, std::string_view) {
                            std::optional<std::uint64_t> start;  // the stream sequence the consumer starts after
                            if (failure == RequestFailure::None && reply) start = read_consumer_created(kv::data(reply.get()));
                            asio::post(executor, [self, watch, start] {
                                const auto held = self.lock();
                                if (!held) return;
                                const std::lock_guard lock(held->mutex_);
                                // A late answer to a former creation must not confirm this watch,
                                // nor may any answer revive one already in doubt.
                                if (watch != held->watch_ || held->stopped_ || !held->health_.running()) return;
                                if (start) {
                                    // Counts everything up to the consumer's start as covered: if
                                    // the leader reports 500 and the consumer starts after 500, a
                                    // watch with no message yet is not lagging.
                                    held->health_.consumer_made(*start);
                                    // Lookups may use the cache from now on, once the leader has
                                    // also answered a probe.
                                    held->confirmed_ = true;
                                } else {
                                    held->health_.doubt(CacheReset::ConsumerGone);
                                }
                            });
                        });
}

}  // namespace vellgard
