#pragma once
// The cap on client connections that all listeners of the process share, the order in which
// they make room, and the memory budget of their unfinished requests.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "http/limits.hpp"
#include "http/reclaim_queue.hpp"
#include "http/request_memory.hpp"

namespace vellgard {

class HttpConnection;
class HttpListener;

// The client connections of the listeners that share it: how many may be open at once, which
// of them can make room, and the memory budget of their unfinished requests.
//
// A listener does not accept while the cap is reached; when a client is then waiting, a
// connection is closed to make room (HttpListener::make_room, HttpConnection::reclaim): an idle
// one (one that never sent a byte first, then the one idle longest); with none idle, the one
// whose unfinished request began first, once that is HttpLimits::unfinished_at_cap old; and
// meanwhile the next connection to finish its request closes. A closed connection wakes the
// listeners that wait. Two listeners that accept at the same moment may go one connection past
// the cap: well within the descriptors kept free.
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

    // The open connections, for a stop.
    void enter(HttpConnection* connection);
    void leave(HttpConnection* connection);
    // The open connections of one listener.
    std::vector<std::shared_ptr<HttpConnection>> connections_of(const HttpListener* of);

    // Those that can make room, in order.
    ReclaimQueue<HttpConnection>& reclaim_queue() { return reclaim_queue_; }
    // The request memory budget.
    RequestMemory& memory() { return memory_; }

private:
    const std::size_t max_;
    std::atomic<std::size_t> taken_{0};
    std::atomic<bool> starved_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<HttpListener>> waiting_;
    std::vector<HttpConnection*> connections_;
    ReclaimQueue<HttpConnection> reclaim_queue_;
    RequestMemory memory_;
};

}  // namespace vellgard
