#pragma once
// Messages done with, freed in bulk: nats.c hands every freed message to its collector thread,
// and waking that thread for each one costs more than the message itself. What is held is
// bounded by count and by size, and nothing is held for longer than a moment.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nats/nats.h>

namespace vellgard {

class RetiredMessages : public std::enable_shared_from_this<RetiredMessages> {
public:
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kMaxAge{100};

    explicit RetiredMessages(boost::asio::io_context& io);
    RetiredMessages(const RetiredMessages&) = delete;
    RetiredMessages& operator=(const RetiredMessages&) = delete;
    ~RetiredMessages();

    // Takes the messages over. Thread-safe.
    void add(std::span<natsMsg* const> messages);

    std::size_t held() const;

private:
    void flush();

    mutable std::mutex mutex_;
    std::vector<natsMsg*> messages_;
    std::size_t bytes_ = 0;
    bool timer_armed_ = false;
    boost::asio::steady_timer timer_;  // used on its strand only
};

// A message owned until it goes out of scope, then given to the retired messages. Move-only.
class ReplyMessage {
public:
    ReplyMessage() = default;
    ReplyMessage(natsMsg* msg, std::shared_ptr<RetiredMessages> retired) : msg_(msg), retired_(std::move(retired)) {}
    ReplyMessage(ReplyMessage&& other) noexcept
        : msg_(std::exchange(other.msg_, nullptr)), retired_(std::move(other.retired_)) {}
    ReplyMessage& operator=(ReplyMessage&& other) noexcept {
        if (this != &other) {
            reset();
            msg_ = std::exchange(other.msg_, nullptr);
            retired_ = std::move(other.retired_);
        }
        return *this;
    }
    ~ReplyMessage() { reset(); }

    natsMsg* get() const { return msg_; }
    explicit operator bool() const { return msg_ != nullptr; }
    void reset() {
        if (msg_ != nullptr) retired_->add({&msg_, 1});
        msg_ = nullptr;
        retired_.reset();
    }

private:
    natsMsg* msg_ = nullptr;
    std::shared_ptr<RetiredMessages> retired_;
};

}  // namespace vellgard
