#pragma once
// The cap on client connections that all listeners of the process share, and the memory budget
// of their unfinished requests.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "http/limits.hpp"

namespace vellgard {

class HttpConnection;
class HttpListener;

// The client connections of the listeners that share it: how many may be open at once, which
// of them are idle, and the bytes their read buffers hold beyond their allowance.
//
// A listener does not accept while the cap is reached; when a client is then waiting, an idle
// connection (one that never sent a byte first, then the one idle longest) is closed to make
// room, and while none is idle the next connection to finish its request closes. A closed
// connection wakes the listeners that wait. Two listeners that accept at the same moment may go
// one connection past the cap: well within the descriptors kept free.
//
// A read buffer that needs more than its allowance asks the memory budget; when that is spent,
// the oldest unfinished request holding some of it is answered 408 and closed to make room.
class ConnectionCap {
public:
    // 0: the soft descriptor limit less kDescriptorReserve (half the limit when it is that small).
    explicit ConnectionCap(std::size_t max = 0, std::size_t memory_budget = kRequestMemoryBudget);

    std::size_t max() const { return max_; }
    bool full() const;
    void take();
    void give_back();
    // Wakes `listener` once a slot is given back; until then, connections that finish a request
    // close.
    void wait(std::weak_ptr<HttpListener> listener);
    bool starved() const { return starved_.load(std::memory_order_relaxed); }

    // The open connections, for the choice of which one makes room.
    void enter(HttpConnection* connection);
    void leave(HttpConnection* connection);
    // The idle connection to close first, of `of` only unless null; null when none is idle.
    std::shared_ptr<HttpConnection> most_idle(const HttpListener* of = nullptr);
    // The open connections of one listener.
    std::vector<std::shared_ptr<HttpConnection>> connections_of(const HttpListener* of);
    // The connection whose unfinished request holds some of the budget and began first.
    std::shared_ptr<HttpConnection> oldest_unfinished();

    // The request memory budget.
    bool take_memory(std::size_t bytes);
    void give_back_memory(std::size_t bytes);
    std::size_t memory_held() const { return memory_held_.load(); }
    // Tells `connection` once some of the budget is given back, in the order they asked.
    void wait_memory(std::weak_ptr<HttpConnection> connection);

private:
    const std::size_t max_;
    const std::size_t memory_budget_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> starved_{false};
    std::atomic<std::size_t> memory_held_{0};
    std::atomic<bool> memory_waiting_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpListener>> waiting_;
    std::vector<HttpConnection*> connections_;
    std::deque<std::weak_ptr<HttpConnection>> memory_waiters_;
};

}  // namespace vellgard
