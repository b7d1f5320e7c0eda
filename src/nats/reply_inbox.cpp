/*
 * Matches replies to the requests waiting for them and fails those that get none. A request enters
 * through add and leaves when its entry is taken out of waiting_, for instance by a reply, the
 * timer or close; whoever takes it out owns the handler, so no two threads can call it. deadlines_
 * and lookups_ hold only tokens and may name requests already gone, which are skipped on reaching
 * the front. mutex_ guards this state; functions ending in _locked need it held, and handlers are
 * called here after it is released.
 */
#include "nats/reply_inbox.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace vellgard {

void invoke(ReplyInbox::Handler& handler, ReplyMessage reply, RequestFailure failure, std::string_view error) noexcept {
    try {
        handler(std::move(reply), failure, error);
    } catch (...) {
    }
}

ReplyInbox::ReplyInbox(std::string inbox_prefix, std::chrono::milliseconds request_timeout,
                       std::optional<std::chrono::milliseconds> silence_window)
    : prefix(std::move(inbox_prefix)), timeout(request_timeout), watch_silence_(silence_window.has_value()) {
    watch_.window = silence_window.value_or(kSilenceWindow);
    watch_.last_heard = Clock::now();
    watch_.heard_in_turn = watch_.last_heard;
}

ReplyInbox::Added ReplyInbox::add(std::uint64_t token, Handler& handler, bool lookup) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return Added::Closed;
        // Read under the lock, so both queues stay in time order, which lets run_timer look at
        // their fronts alone.
        const Clock::time_point now = Clock::now();
        if (lookup && watch_silence_) {
            // A probe whose request has been answered or failed is no longer in waiting_ and does
            // not count as in flight.
            const bool probe_waiting = watch_.probe && waiting_.contains(*watch_.probe);
            if (admit_lookup(watch_, token, probe_waiting) == LookupAdmission::Refuse) return Added::Silent;
            // The timer sleeps until a deadline when no lookup waits: this one's silence comes first.
            first = lookups_.empty();
            lookups_.emplace_back(now, token);
        }
        waiting_.emplace(token, Waiting{std::move(handler), lookup});
        first = first || deadlines_.empty();
        deadlines_.emplace_back(now + timeout, token);
    }
    // With an earlier entry queued the timer already wakes in time; only a first one can come
    // before what it sleeps for.
    if (first) wake_.notify_one();
    return Added::Yes;
}

ReplyInbox::Handler ReplyInbox::take_reply(std::optional<std::uint64_t> token) {
    std::lock_guard lock(mutex_);
    if (!token) return {};
    auto it = waiting_.find(*token);
    if (watch_silence_ && (it == waiting_.end() || it->second.lookup)) {
        // In turn: for the oldest lookup waiting or something sent before it (tokens count up).
        const auto* oldest = oldest_lookup_locked();
        // With lookups 7 and 9 waiting, a reply to 9 is out of turn and one to 7 in turn. This
        // runs before take_locked, as the answered lookup would otherwise no longer count as the
        // oldest.
        const bool in_turn = oldest == nullptr || *token <= oldest->second;
        if (hear(watch_, Clock::now(), in_turn)) silence_->ended();
    }
    if (it == waiting_.end()) return {};
    return take_locked(it);
}

ReplyInbox::Handler ReplyInbox::take_locked(WaitingMap::iterator waiting) {
    Handler handler = std::move(waiting->second.handler);
    waiting_.erase(waiting);
    return handler;
}

void ReplyInbox::link_lost() {
    std::lock_guard lock(mutex_);
    // The timer needs no wake: it asks silence_at_locked again when it wakes and gets nothing
    // while the link is down.
    link_down_ = true;
}

void ReplyInbox::link_restored() {
    {
        std::lock_guard lock(mutex_);
        link_down_ = false;
        watch_.last_heard = std::max(watch_.last_heard, Clock::now());
        watch_.heard_in_turn = watch_.last_heard;
    }
    // The timer may be asleep without a silence deadline, since silence_at_locked gave none while
    // the link was down.
    wake_.notify_one();
}

const std::pair<ReplyInbox::Clock::time_point, std::uint64_t>* ReplyInbox::oldest_lookup_locked() {
    while (!lookups_.empty() && !waiting_.contains(lookups_.front().second)) lookups_.pop_front();
    return lookups_.empty() ? nullptr : &lookups_.front();
}

std::optional<ReplyInbox::Clock::time_point> ReplyInbox::silence_at_locked() {
    const auto* oldest = oldest_lookup_locked();
    if (link_down_ || oldest == nullptr) return std::nullopt;
    return silence_begins(watch_, oldest->first);
}

std::vector<ReplyInbox::Handler> ReplyInbox::take_waiting_lookups_locked() {
    std::vector<Handler> taken;
    // Room for all comes first, so no push_back reallocates once handlers have been taken out.
    taken.reserve(lookups_.size());
    for (const auto& [sent, token] : lookups_) {
        auto it = waiting_.find(token);
        if (it != waiting_.end()) taken.push_back(take_locked(it));
    }
    lookups_.clear();
    return taken;
}

std::vector<ReplyInbox::Handler> ReplyInbox::take_lookups_past_window_locked(Clock::time_point now) {
    // Sent in order, so their windows end in order.
    std::vector<Handler> taken;
    while (!lookups_.empty()) {
        const auto [sent, token] = lookups_.front();
        auto it = waiting_.find(token);
        if (it != waiting_.end()) {
            if (now < window_ends(watch_, sent)) break;
            taken.push_back(take_locked(it));
        }
        lookups_.pop_front();
    }
    return taken;
}

ReplyInbox::Handler ReplyInbox::take(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(token);
    if (it == waiting_.end()) return {};
    return take_locked(it);
}

std::string ReplyInbox::reply_subject(std::uint64_t token) const {
    char number[kTokenDigits];
    // Any 64-bit number fits.
    const auto digits = static_cast<std::size_t>(std::to_chars(number, number + kTokenDigits, token).ptr - number);
    std::string subject;
    subject.reserve(prefix.size() + kTokenDigits);
    // Token 42 becomes 18 zeros and "42".
    subject.append(prefix).append(kTokenDigits - digits, '0').append(number, digits);
    return subject;
}

std::optional<std::uint64_t> ReplyInbox::token_of(std::string_view subject) const {
    if (!subject.starts_with(prefix)) return std::nullopt;
    std::uint64_t token = 0;
    const char* first = subject.data() + prefix.size();
    const char* last = subject.data() + subject.size();
    const auto [ptr, ec] = std::from_chars(first, last, token);
    // from_chars accepts the leading zeros; a rest that is empty, too large or not all digits is
    // refused, as is 0, since next_token starts at 1.
    if (ec != std::errc() || ptr != last || token == 0) return std::nullopt;
    return token;
}

std::vector<ReplyInbox::Handler> ReplyInbox::close() {
    std::vector<Handler> left;
    {
        std::lock_guard lock(mutex_);
        // Set in the same locked step as the sweep, so add cannot slip in a handler that nobody
        // would fail.
        closed_ = true;
        left.reserve(waiting_.size());
        for (auto& [token, waiting] : waiting_) left.push_back(std::move(waiting.handler));
        waiting_.clear();
        deadlines_.clear();
        lookups_.clear();
    }
    wake_.notify_one();
    return left;
}

void ReplyInbox::fail_all_lost() {
    WaitingMap lost;  // taken without allocating
    {
        std::lock_guard lock(mutex_);
        lost.swap(waiting_);  // their deadlines find nothing when they come
    }
    for (auto& [token, waiting] : lost) invoke(waiting.handler, {}, RequestFailure::ConnectionLost, "connection lost");
}

std::size_t ReplyInbox::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

void ReplyInbox::fail_all_after(std::optional<Clock::time_point> when) {
    {
        std::lock_guard lock(mutex_);
        fail_all_after_ = when;
    }
    // The timer may be sleeping towards a later instant, or with none at all.
    wake_.notify_one();
}

// Each round handles the first thing due, in the order connection loss, silence, single deadline,
// then starts over: the state may have changed while the lock was released or the thread slept.
void ReplyInbox::run_timer() {
    std::unique_lock lock(mutex_);
    while (!closed_) {
        if (fail_all_after_ && Clock::now() > *fail_all_after_) {
            // Cleared before the lock goes, so the failing happens once and a new instant set
            // meanwhile is kept.
            fail_all_after_.reset();
            lock.unlock();
            fail_all_lost();
            lock.lock();
            continue;
        }
        const auto silence_at = silence_at_locked();
        const Clock::time_point now = Clock::now();
        if (silence_at && now >= *silence_at) {
            std::vector<Handler> silenced;
            // front() exists: silence_at has a value only when a lookup still waits, and the lock
            // has been held since.
            if (judge_window(watch_, lookups_.front().first, now) == WindowVerdict::Silent) {
                // Nothing has answered for the window: the lookups waiting fail now (the probe
                // among them), and new ones are refused but for the next probe.
                silenced = take_waiting_lookups_locked();
                // Reported only on entering silence, not again when a later probe goes unanswered.
                if (!watch_.silent) silence_->began();
                fall_silent(watch_);
            } else {
                // The store answers other things, not these (their replies lost with a leader,
                // say): those that waited their window fail, the others wait on.
                silenced = take_lookups_past_window_locked(now);
            }
            lock.unlock();
            for (auto& handler : silenced) invoke(handler, {}, RequestFailure::StoreSilent, "store silent");
            // Destroyed before relocking, since destroying a handler also destroys what it
            // captured, and that could take the lock again.
            silenced.clear();
            lock.lock();
            continue;
        }
        const Clock::time_point fail_all = fail_all_after_.value_or(Clock::time_point::max());
        const Clock::time_point silence = silence_at.value_or(Clock::time_point::max());
        if (deadlines_.empty()) {
            // At least one instant is set here, so the minimum is finite and adding the slack
            // cannot overflow time_point::max().
            if (fail_all_after_ || silence_at) {
                wake_.wait_until(lock, std::min(fail_all, silence) + kTimerSlack);
            } else {
                wake_.wait(lock);
            }
            continue;
        }
        const auto [deadline, token] = deadlines_.front();
        if (Clock::now() < deadline) {
            // There is a deadline per request: sleeping until each in turn would wake this thread
            // once per request. Late by up to the slack, the expired ones are taken in bulk.
            wake_.wait_until(lock, std::min({deadline, fail_all, silence}) + kTimerSlack);
            continue;
        }
        deadlines_.pop_front();
        auto it = waiting_.find(token);
        if (it == waiting_.end()) continue;  // answered already
        Handler handler = take_locked(it);
        lock.unlock();
        invoke(handler, {}, RequestFailure::TimedOut, "request timed out");
        handler = nullptr;
        lock.lock();
    }
}

}  // namespace vellgard
