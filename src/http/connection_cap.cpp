/*
 * Counts the client connections that listeners share and wakes listeners that found no slot. A
 * listener takes a slot for a connection and gives it back later; one that finds the cap reached
 * registers through wait() and must then look at full() again, since a slot freed just before
 * would wake nobody. The slot count is atomic, while the waiting list and the connection list
 * share one mutex.
 */
#include "http/connection_cap.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <sys/resource.h>

#include "http/connection.hpp"
#include "http/listener.hpp"

namespace vellgard {

namespace {

// A soft limit of 1024 gives 1024 - 64 = 960; one of 100 is not above 128, so it gives 50.
std::size_t connections_within_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    const auto soft = static_cast<std::size_t>(limit.rlim_cur);
    return soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : std::max<std::size_t>(1, soft / 2);
}

}  // namespace

ConnectionCap::ConnectionCap(std::size_t max, std::size_t memory_budget)
    : max_(max ? max : connections_within_descriptor_limit()), memory_(memory_budget, kBufferAllowance) {}

bool ConnectionCap::full() const { return taken_.load() >= max_; }

void ConnectionCap::take() { ++taken_; }

void ConnectionCap::give_back() {
    // fetch_sub returns the count before the decrement, so the usual release below the cap takes
    // no lock.
    if (taken_.fetch_sub(1) < max_ && !starved_.load()) return;
    // It was full (or a listener that found a slot without waiting is still listed): whoever
    // waits for a slot tries again.
    std::vector<std::weak_ptr<HttpListener>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that resume() runs without the mutex; a listener still short of a slot
        // must register again.
        waiting.swap(waiting_);
        starved_ = false;
    }
    for (const auto& weak : waiting)
        if (auto listener = weak.lock()) listener->resume();
}

void ConnectionCap::wait(std::weak_ptr<HttpListener> listener) {
    std::lock_guard lock(mutex_);
    starved_ = true;
    // Compares ownership, which also works for expired pointers, so a listener is listed once.
    for (const auto& waiting : waiting_)
        if (!waiting.owner_before(listener) && !listener.owner_before(waiting)) return;
    waiting_.push_back(std::move(listener));
}

void ConnectionCap::enter(HttpConnection* connection) {
    std::lock_guard lock(mutex_);
    connection->cap_index_ = connections_.size();
    connections_.push_back(connection);
}

void ConnectionCap::leave(HttpConnection* connection) {
    std::lock_guard lock(mutex_);
    const std::size_t at = connection->cap_index_;
    if (at >= connections_.size() || connections_[at] != connection) return;  // left already
    // The last entry fills the gap, so removal needs no search but does not keep the order.
    connections_[at] = connections_.back();
    connections_[at]->cap_index_ = at;
    connections_.pop_back();
    connection->cap_index_ = SIZE_MAX;
}

std::vector<std::shared_ptr<HttpConnection>> ConnectionCap::connections_of(const HttpListener* of) {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<HttpConnection>> found;
    for (HttpConnection* connection : connections_) {
        if (connection->listener_.get() != of) continue;
        if (auto alive = connection->weak_from_this().lock()) found.push_back(std::move(alive));
    }
    return found;
}

}  // namespace vellgard
