/*
 * Takes ownership of natsMsg objects and destroys them in batches. add empties the store once it
 * reaches a count or byte limit; otherwise a one-shot timer, armed by the first message, calls
 * flush. Both swap the vector out under mutex_ and destroy after releasing it, so other threads do
 * not wait for the frees.
 */
#include "nats/retired_messages.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace vellgard {
namespace {

// The flat 128 makes even an empty message count towards kMaxBytes.
std::size_t held_bytes(natsMsg* msg) {
    const char* subject = natsMsg_GetSubject(msg);
    return static_cast<std::size_t>(std::max(0, natsMsg_GetDataLength(msg))) +
           (subject != nullptr ? std::strlen(subject) : 0) + 128;
}

}  // namespace

RetiredMessages::RetiredMessages(boost::asio::io_context& io) : timer_(boost::asio::make_strand(io)) {
    messages_.reserve(kBatch);
}

RetiredMessages::~RetiredMessages() {
    for (natsMsg* msg : messages_) natsMsg_Destroy(msg);
}

void RetiredMessages::add(std::span<natsMsg* const> messages) {
    std::vector<natsMsg*> full;
    bool arm = false;
    {
        std::lock_guard lock(mutex_);
        messages_.insert(messages_.end(), messages.begin(), messages.end());
        for (natsMsg* msg : messages) bytes_ += held_bytes(msg);
        if (messages_.size() >= kBatch || bytes_ >= kMaxBytes) {
            full.swap(messages_);
            messages_.reserve(kBatch);
            // The timer, if armed, stays so and later flushes whatever has gathered by then,
            // perhaps before kMaxAge.
            bytes_ = 0;
        } else if (!timer_armed_) {
            timer_armed_ = true;
            arm = true;
        }
    }
    for (natsMsg* msg : full) natsMsg_Destroy(msg);
    if (arm) {
        // Posted so that timer_ is touched on its own strand; self keeps the object alive until
        // flush, so it must be owned by a shared_ptr.
        boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
            self->timer_.expires_after(kMaxAge);
            self->timer_.async_wait([self](const boost::system::error_code&) { self->flush(); });
        });
    }
}

std::size_t RetiredMessages::held() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

void RetiredMessages::flush() {
    std::vector<natsMsg*> all;
    {
        std::lock_guard lock(mutex_);
        timer_armed_ = false;
        all.swap(messages_);
        messages_.reserve(kBatch);
        bytes_ = 0;
    }
    for (natsMsg* msg : all) natsMsg_Destroy(msg);
}

}  // namespace vellgard
