#pragma once
// The memory budget of unfinished requests: the bytes that the read buffers of the client
// connections sharing one cap hold beyond their allowance.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <boost/intrusive/list.hpp>
#include <boost/intrusive/set.hpp>

namespace vellgard {

// A read buffer that needs more than its allowance asks here. While the budget has room, it is
// granted. When the budget is spent, the request that asks waits for memory to be given back, and
// the oldest unfinished request holding some of it (by when it began) is asked to give it up - its
// connection answers 408 and closes - to make that room; a request that is itself that oldest one
// is refused (unless memory is already on its way back from one asked before: then it waits).
// What is given back wakes the waiting requests in the order they asked, one for each
// `wake_unit` bytes (at least one), and each asks again.
class RequestMemory {
public:
    // The connection behind a share. Called on whatever thread gives back or asks; it goes on
    // on its own strand.
    class Holder {
    public:
        // Some of the budget was given back: a waiting request asks again.
        virtual void memory_given_back() = 0;
        // This request is the oldest holding some of the spent budget: it gives up.
        virtual void give_up_memory() = 0;

    protected:
        ~Holder() = default;
    };

    enum class Grant {
        Granted,  // the bytes are the request's
        Waiting,  // memory_given_back() comes, and the request asks again
        Refused,  // the request is the oldest holder itself: it cannot be read
    };

    // One connection's part of the budget, for the request it reads. Used on the connection's
    // strand alone; gives everything back when destroyed.
    class Share {
    public:
        explicit Share(RequestMemory& budget) : budget_(budget) {}
        ~Share() { give_back(); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

        // `more` bytes for the request that began at `began`, read by `holder`.
        Grant grow(std::size_t more, std::chrono::steady_clock::time_point began, const std::weak_ptr<Holder>& holder);
        // The request is read to its end: its bytes stay (they may hold the next request), but it
        // is no longer asked to give them up.
        void request_read();
        // Everything back to the budget, and no more waiting.
        void give_back();

        std::size_t bytes() const { return bytes_; }
        // Refused for now, waiting for memory_given_back().
        bool waiting() const { return waiting_; }
        // Asked to give up since the request began.
        bool asked_to_give_up() const;

    private:
        friend class RequestMemory;

        RequestMemory& budget_;
        // The connection's own:
        std::size_t bytes_ = 0;
        bool waiting_ = false;
        // Under the budget's lock:
        std::weak_ptr<Holder> holder_;
        std::int64_t began_ = 0;  // steady clock, nanoseconds
        bool asked_to_give_up_ = false;
        boost::intrusive::set_member_hook<> holding_;  // among the requests that may be asked to give up
        boost::intrusive::list_member_hook<> waiting_in_line_;
    };

    explicit RequestMemory(std::size_t budget, std::size_t wake_unit);

    std::size_t budget() const { return budget_; }
    // The bytes held now.
    std::size_t held() const;

private:
    struct ByBegan {
        bool operator()(const Share& a, const Share& b) const { return a.began_ < b.began_; }
    };
    using Holders = boost::intrusive::multiset<
        Share, boost::intrusive::member_hook<Share, boost::intrusive::set_member_hook<>, &Share::holding_>,
        boost::intrusive::compare<ByBegan>>;
    using Line = boost::intrusive::list<
        Share, boost::intrusive::member_hook<Share, boost::intrusive::list_member_hook<>, &Share::waiting_in_line_>>;

    const std::size_t budget_;
    const std::size_t wake_unit_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::size_t giving_up_ = 0;  // shares asked to give up whose bytes have not come back yet
    Holders holders_;
    Line line_;
};

}  // namespace vellgard
