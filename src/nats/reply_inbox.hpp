#pragma once
// Requests waiting for their reply on the shared connection, keyed by the last token of their
// reply subject, and their deadlines, which a thread of its own enforces. Every request gets the
// same time-out, so deadlines are queued in arrival order. Lookups are watched for the store's
// silence as well (nats/store_silence.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nats/request_failure.hpp"
#include "nats/retired_messages.hpp"
#include "nats/store_silence.hpp"

namespace vellgard {

struct ReplyInbox {
    // Gets the reply (with RequestFailure::None) or a failure and its text (with no message),
    // exactly once: on nats.c's delivery thread, on the time-out thread or on the caller's
    // thread. It must only hand the reply on (post it), never block.
    using Handler = std::function<void(ReplyMessage reply, RequestFailure failure, std::string_view error)>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTimerSlack{20};

    enum class Added {
        Yes,
        Closed,  // the inbox is closed
        Silent,  // a lookup while the store is silent and its probe is in flight
    };

    // Without a silence window lookups are never refused for silence: each waits its time-out.
    ReplyInbox(std::string inbox_prefix, std::chrono::milliseconds request_timeout,
               std::optional<std::chrono::milliseconds> silence_window = std::nullopt);

    // Reply subjects end in a request number of this many digits (zero-padded), so that every
    // request of a connection has a reply subject of the same length (nats/control_line.hpp).
    static constexpr std::size_t kTokenDigits = 20;

    const std::string prefix;  // "<inbox prefix>.<nuid>.", followed by the request number
    const std::chrono::milliseconds timeout;
    std::atomic<std::uint64_t> next_token{1};

    // Moves the handler in only when the inbox is open and, for a lookup, the store's silence
    // lets it go out.
    Added add(std::uint64_t token, Handler& handler, bool lookup = false);
    // The handler waiting for `token`, or an empty one.
    Handler take(std::uint64_t token);
    // A reply has come for `token` (nothing: for no request of ours); the handler waiting for it,
    // or an empty one. A reply to a lookup, or a late one, is the store answering, which ends a
    // silence; one to a waiting write, or to no request of ours, is not.
    Handler take_reply(std::optional<std::uint64_t> token);
    // The reply subject of the request with `token`.
    std::string reply_subject(std::uint64_t token) const;
    // The token of a reply subject of this inbox, or nothing.
    std::optional<std::uint64_t> token_of(std::string_view subject) const;
    // Closes the inbox; the handlers still waiting.
    std::vector<Handler> close();
    // Fails every request waiting now with RequestFailure::ConnectionLost; the inbox stays open.
    void fail_all_lost();
    // From `when` on (nothing: no longer), the time-out thread calls fail_all_lost, once.
    void fail_all_after(std::optional<Clock::time_point> when);
    std::size_t waiting_count() const;
    // While the connection is lost the outage grace rules, not the silence; a restored connection
    // starts the silence window anew.
    void link_lost();
    void link_restored();
    std::shared_ptr<const StoreSilence> silence() const { return silence_; }
    // The time-out thread's loop, until close().
    void run_timer();

private:
    struct Waiting {
        Handler handler;
        bool lookup = false;
    };
    using WaitingMap = std::unordered_map<std::uint64_t, Waiting>;

    // Takes a waiting request's handler out of the inbox.
    Handler take_locked(WaitingMap::iterator waiting);
    // The oldest lookup still waiting (sent, token), those answered meanwhile dropped from the
    // front; none while none waits.
    const std::pair<Clock::time_point, std::uint64_t>* oldest_lookup_locked();
    // The oldest lookup still waiting (those answered meanwhile are dropped from the front) gives
    // the instant the store falls silent; nothing while none waits or the connection is lost.
    std::optional<Clock::time_point> silence_at_locked();
    std::vector<Handler> take_waiting_lookups_locked();
    // The lookups waiting from the front that have waited their window at `now`.
    std::vector<Handler> take_lookups_past_window_locked(Clock::time_point now);

    const std::shared_ptr<StoreSilence> silence_ = std::make_shared<StoreSilence>();
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    WaitingMap waiting_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::optional<Clock::time_point> fail_all_after_;
    // Lookups as they were sent (a token answered meanwhile stays until it reaches the front).
    std::deque<std::pair<Clock::time_point, std::uint64_t>> lookups_;
    SilenceWatch watch_;
    const bool watch_silence_;
    bool link_down_ = false;
    bool closed_ = false;
};

// Calls the handler; nothing escapes (only allocation can fail there, and the request is
// dropped rather than the thread).
void invoke(ReplyInbox::Handler& handler, ReplyMessage reply, RequestFailure failure, std::string_view error) noexcept;

}  // namespace vellgard
