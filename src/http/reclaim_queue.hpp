#pragma once
// The connections that can make room at the connection cap, in the order in which they are asked
// to: idle ones, then those whose request has not been read to its end.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "http/reclaim.hpp"

namespace vellgard {

// Each listener's connections in three lists, each in the order of its entries' times: idle and
// never used, idle after a request, and with a request being read. A connection enters a list
// when it gets there and leaves it when it moves on, so every step is constant time, and the one
// asked first is at the front of a list (among the listeners, the lowest idle rank, or the oldest
// request). Thread-safe; the lists have a lock of their own.
template <class Connection>
class ReclaimQueue {
    struct Group;
    enum class Where : std::uint8_t { Nowhere, NeverUsed, Used, Unfinished };

public:
    using Clock = std::chrono::steady_clock;

    // A connection's place, held by the connection (which leaves before it is destroyed) and
    // changed only through the queue. `group`: its listener.
    class Place {
    public:
        Place(Connection& owner, const void* group) : owner_(owner), group_key_(group) {}
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;

    private:
        friend class ReclaimQueue;
        Connection& owner_;
        const void* const group_key_;
        // Under the queue's lock:
        Group* group_ = nullptr;
        Where where_ = Where::Nowhere;
        std::int64_t rank_ = kNotIdle;  // idle_rank(), or when the request began (nanoseconds)
        boost::intrusive::list_member_hook<> hook_;
    };

    // Between requests, since `now`: never used or after a request.
    void idle(Place& place, bool used, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        move(place, used ? Where::Used : Where::NeverUsed, idle_rank(used, now));
    }
    // A request began at `now`.
    void unfinished(Place& place, Clock::time_point now) {
        std::lock_guard lock(mutex_);
        move(place, Where::Unfinished, nanoseconds(now));
    }
    // In none of the lists: its request is read, or it closes.
    void leave(Place& place) {
        std::lock_guard lock(mutex_);
        unlink(place);
    }

    // Takes out the idle connection to close first, of the listener `group` alone unless null:
    // one never used before one used, and among each the one idle longest. Null when none is idle
    // (or the one found is being destroyed: its slot comes back then).
    std::shared_ptr<Connection> take_idle(const void* group) {
        std::lock_guard lock(mutex_);
        Place* best = nullptr;
        for (const auto& g : groups_) {
            if (group != nullptr && g->key != group) continue;
            for (List* idle : {&g->never_used, &g->used})
                if (!idle->empty() && (best == nullptr || idle->front().rank_ < best->rank_)) best = &idle->front();
        }
        return take(best);
    }

    struct Unfinished {
        std::shared_ptr<Connection> connection;  // taken out; null when none was old enough
        Clock::time_point began;                 // of the oldest; max when there is none
    };
    // Takes out the connection whose request began first, of `group` alone unless null, if it
    // began at `by` or before.
    Unfinished take_unfinished(const void* group, Clock::time_point by) {
        std::lock_guard lock(mutex_);
        Place* oldest = nullptr;
        for (const auto& g : groups_) {
            if (group != nullptr && g->key != group) continue;
            if (!g->unfinished.empty() && (oldest == nullptr || g->unfinished.front().rank_ < oldest->rank_))
                oldest = &g->unfinished.front();
        }
        if (oldest == nullptr) return {nullptr, Clock::time_point::max()};
        const Clock::time_point began{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(oldest->rank_))};
        if (began > by) return {nullptr, began};
        return {take(oldest), began};
    }

private:
    using List = boost::intrusive::list<Place, boost::intrusive::member_hook<Place, boost::intrusive::list_member_hook<>, &Place::hook_>>;
    struct Group {
        const void* key = nullptr;
        List never_used, used, unfinished;
    };

    static std::int64_t nanoseconds(Clock::time_point at) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    }

    Group& group_of(Place& place) {
        if (place.group_ == nullptr) {
            auto found = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return g->key == place.group_key_; });
            if (found == groups_.end()) {
                groups_.push_back(std::make_unique<Group>());
                groups_.back()->key = place.group_key_;
                found = groups_.end() - 1;
            }
            place.group_ = found->get();
        }
        return *place.group_;
    }

    static List& list(Group& group, Where where) {
        return where == Where::NeverUsed ? group.never_used : where == Where::Used ? group.used : group.unfinished;
    }

    // Times taken on different threads may reach the lock out of order by a moment: a later idle
    // entry never ranks before the one ahead of it, so that each list stays in order. (A request's
    // time is kept as it is: it names the request. Its list may be out of order by that moment.)
    void move(Place& place, Where where, std::int64_t rank) {
        unlink(place);
        List& to = list(group_of(place), where);
        place.rank_ = to.empty() || where == Where::Unfinished ? rank : std::max(rank, to.back().rank_);
        place.where_ = where;
        to.push_back(place);
    }

    void unlink(Place& place) {
        if (place.where_ == Where::Nowhere) return;
        List& from = list(*place.group_, place.where_);
        from.erase(from.iterator_to(place));
        place.where_ = Where::Nowhere;
        place.rank_ = kNotIdle;
    }

    std::shared_ptr<Connection> take(Place* place) {
        if (place == nullptr) return nullptr;
        unlink(*place);
        return place->owner_.weak_from_this().lock();
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Group>> groups_;  // one per listener, in the order they first had a connection
};

}  // namespace vellgard
