#include "service_manager/notify.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <time.h>

#include <systemd/sd-daemon.h>

namespace vellgard::service_manager {

namespace {

// More would only come from a manager that takes none, signal after signal: the rest are dropped.
constexpr std::size_t kMostWaiting = 64;

// The notifications go out in order on a thread of their own: sd_notify waits while the
// manager's socket takes no datagram, and that wait must never hold up the thread that acts on
// the signals (a stop or a reload), nor keep a stop from ending.
class Notifier {
public:
    void post(std::string state) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            // Detached, and the notifier never destroyed: the process may end while it waits.
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        if (waiting_.size() < kMostWaiting) waiting_.push_back(std::move(state));
        changed_.notify_all();
    }

    void flush(std::chrono::milliseconds most) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, most, [this] { return waiting_.empty() && !sending_; });
    }

private:
    void run() {
        for (;;) {
            std::string state;
            {
                std::unique_lock lock(mutex_);
                sending_ = false;
                changed_.notify_all();
                changed_.wait(lock, [this] { return !waiting_.empty(); });
                state = std::move(waiting_.front());
                waiting_.pop_front();
                sending_ = true;
            }
            // unset_environment 0: later notifications go to the same socket.
            (void)sd_notify(0, state.c_str());
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;
    bool sending_ = false;
    bool started_ = false;
};

Notifier& notifier() {
    static Notifier* const instance = new Notifier;
    return *instance;
}

void notify(std::string state) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return;
    notifier().post(std::move(state));
}

}  // namespace

void notify_ready() { notify("READY=1"); }

void notify_stopping() { notify("STOPPING=1"); }

void notify_reloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long usec =
        static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void flush_notifications(std::chrono::milliseconds most) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return;
    notifier().flush(most);
}

}  // namespace vellgard::service_manager
