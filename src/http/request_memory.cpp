#include "http/request_memory.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vellgard {

RequestMemory::RequestMemory(std::size_t budget, std::size_t wake_unit)
    : budget_(budget), wake_unit_(std::max<std::size_t>(1, wake_unit)) {}

std::size_t RequestMemory::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

RequestMemory::Grant RequestMemory::Share::grow(std::size_t more, std::chrono::steady_clock::time_point began,
                                                const std::weak_ptr<Holder>& holder) {
    std::shared_ptr<Holder> oldest;
    {
        std::lock_guard lock(budget_.mutex_);
        holder_ = holder;
        if (budget_.held_ + more <= budget_.budget_) {
            budget_.held_ += more;
            bytes_ += more;
            waiting_ = false;
            if (waiting_in_line_.is_linked()) budget_.line_.erase(budget_.line_.iterator_to(*this));
            if (!holding_.is_linked() && !asked_to_give_up_) {
                began_ = std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count();
                budget_.holders_.insert(*this);
            }
            return Grant::Granted;
        }
        if (asked_to_give_up_) return Grant::Refused;  // giving up anyway
        if (!waiting_in_line_.is_linked()) budget_.line_.push_back(*this);
        // Asked before: its turn comes as memory is given back.
        if (waiting_) return Grant::Waiting;
        waiting_ = true;
        Share* first = budget_.holders_.empty() ? nullptr : &*budget_.holders_.begin();
        // None left to ask, but memory on its way back from those asked: its turn comes.
        if (first == nullptr && budget_.giving_up_ > 0) return Grant::Waiting;
        if (first == nullptr || first == this) {
            budget_.line_.erase(budget_.line_.iterator_to(*this));
            waiting_ = false;
            return Grant::Refused;
        }
        // Asked once: it is no longer among those that may be asked.
        budget_.holders_.erase(budget_.holders_.iterator_to(*first));
        first->asked_to_give_up_ = true;
        ++budget_.giving_up_;
        oldest = first->holder_.lock();  // none while it is being destroyed: its bytes come back then
    }
    if (oldest) oldest->give_up_memory();
    return Grant::Waiting;
}

void RequestMemory::Share::request_read() {
    if (bytes_ == 0) return;
    std::lock_guard lock(budget_.mutex_);
    if (holding_.is_linked()) budget_.holders_.erase(budget_.holders_.iterator_to(*this));
    if (std::exchange(asked_to_give_up_, false)) --budget_.giving_up_;
}

void RequestMemory::Share::give_back() {
    // Holding nothing and not waiting: in neither list.
    if (bytes_ == 0 && !waiting_) return;
    std::vector<std::shared_ptr<Holder>> woken;
    {
        std::lock_guard lock(budget_.mutex_);
        if (holding_.is_linked()) budget_.holders_.erase(budget_.holders_.iterator_to(*this));
        if (waiting_in_line_.is_linked()) budget_.line_.erase(budget_.line_.iterator_to(*this));
        if (std::exchange(asked_to_give_up_, false)) --budget_.giving_up_;
        waiting_ = false;
        if (bytes_ > 0) {
            budget_.held_ -= bytes_;
            // As many waiting requests as what was given back may serve, first come first.
            std::size_t wake = std::max<std::size_t>(1, bytes_ / budget_.wake_unit_);
            while (wake > 0 && !budget_.line_.empty()) {
                Share& next = budget_.line_.front();
                budget_.line_.pop_front();
                if (auto connection = next.holder_.lock()) {
                    woken.push_back(std::move(connection));
                    --wake;
                }
            }
            bytes_ = 0;
        }
    }
    for (const auto& connection : woken) connection->memory_given_back();
}

bool RequestMemory::Share::asked_to_give_up() const {
    std::lock_guard lock(budget_.mutex_);
    return asked_to_give_up_;
}

}  // namespace vellgard
