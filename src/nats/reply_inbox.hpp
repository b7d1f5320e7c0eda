#pragma once
// Requests waiting for their reply on the shared connection, keyed by the last token of their
// reply subject, and their deadlines, which a thread of its own enforces. Every request gets the
// same time-out, so deadlines are queued in arrival order.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nats/request_failure.hpp"
#include "nats/retired_messages.hpp"

namespace vellgard {

struct ReplyInbox {
    // Gets the reply (with RequestFailure::None) or a failure and its text (with no message),
    // exactly once: on nats.c's delivery thread, on the time-out thread or on the caller's
    // thread. It must only hand the reply on (post it), never block.
    using Handler = std::function<void(ReplyMessage reply, RequestFailure failure, std::string_view error)>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTimerSlack{20};

    ReplyInbox(std::string prefix, std::chrono::milliseconds timeout) : prefix(std::move(prefix)), timeout(timeout) {}

    const std::string prefix;  // "<inbox prefix>.<nuid>.", followed by a 20-digit request number
    const std::chrono::milliseconds timeout;
    std::atomic<std::uint64_t> next_token{1};

    // Moves the handler in only when the inbox is open.
    bool add(std::uint64_t token, Handler& handler);
    // The handler waiting for `token`, or an empty one.
    Handler take(std::uint64_t token);
    // The token of a reply subject of this inbox, or nothing.
    std::optional<std::uint64_t> token_of(std::string_view subject) const;
    // Closes the inbox; the handlers still waiting.
    std::vector<Handler> close();
    // Fails every request waiting now with RequestFailure::ConnectionLost; the inbox stays open.
    void fail_all_lost();
    // From `when` on (nothing: no longer), the time-out thread calls fail_all_lost, once.
    void fail_all_after(std::optional<Clock::time_point> when);
    std::size_t waiting_count() const;
    // The time-out thread's loop, until close().
    void run_timer();

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::unordered_map<std::uint64_t, Handler> waiting_;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines_;
    std::optional<Clock::time_point> fail_all_after_;
    bool closed_ = false;
};

// Calls the handler; nothing escapes (only allocation can fail there, and the request is
// dropped rather than the thread).
void invoke(ReplyInbox::Handler& handler, ReplyMessage reply, RequestFailure failure, std::string_view error) noexcept;

}  // namespace vellgard
