#include "session_store/nats_connection.hpp"

#include <atomic>
#include <charconv>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "logger/logger.hpp"
#include "session_store/log_redaction.hpp"
#include "session_store/nats_settings.hpp"
#include "session_store/permission_log.hpp"

namespace vellgard {

namespace detail {

// Requests waiting for their reply, keyed by the last token of their reply subject, and their
// deadlines. Every request gets the same time-out, so deadlines are queued in arrival order.
struct ReplyInbox {
    using Handler = NatsConnection::ReplyHandler;
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kTimerSlack{20};

    std::string prefix;  // "_INBOX.<nuid>."
    std::atomic<std::uint64_t> next_token{1};

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::unordered_map<std::uint64_t, Handler> waiting;
    std::deque<std::pair<Clock::time_point, std::uint64_t>> deadlines;
    bool closed = false;

    // Moves the handler in only when the inbox is open.
    bool add(std::uint64_t token, Handler& handler) {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            waiting.emplace(token, std::move(handler));
            first = deadlines.empty();
            deadlines.emplace_back(Clock::now() + NatsConnection::kRequestTimeout, token);
        }
        if (first) wake.notify_one();
        return true;
    }

    Handler take(std::uint64_t token) {
        std::lock_guard lock(mutex);
        auto it = waiting.find(token);
        if (it == waiting.end()) return {};
        Handler handler = std::move(it->second);
        waiting.erase(it);
        return handler;
    }

    std::vector<Handler> close() {
        std::vector<Handler> left;
        {
            std::lock_guard lock(mutex);
            closed = true;
            left.reserve(waiting.size());
            for (auto& [token, handler] : waiting) left.push_back(std::move(handler));
            waiting.clear();
            deadlines.clear();
        }
        wake.notify_one();
        return left;
    }

    void run_timer();
};

// Messages done with, freed in bulk: nats.c hands every freed message to its collector thread,
// and waking that thread for each one costs more than the message itself. What is held is
// bounded by count and by size, and nothing is held for longer than a moment.
class RetiredMessages : public std::enable_shared_from_this<RetiredMessages> {
public:
    static constexpr std::size_t kBatch = 256;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr std::chrono::milliseconds kMaxAge{100};

    explicit RetiredMessages(boost::asio::io_context& io) : timer_(boost::asio::make_strand(io)) {
        messages_.reserve(kBatch);
    }
    RetiredMessages(const RetiredMessages&) = delete;
    RetiredMessages& operator=(const RetiredMessages&) = delete;
    ~RetiredMessages() {
        for (natsMsg* msg : messages_) natsMsg_Destroy(msg);
    }

    void add(std::span<natsMsg* const> messages) {
        std::vector<natsMsg*> full;
        bool arm = false;
        {
            std::lock_guard lock(mutex_);
            messages_.insert(messages_.end(), messages.begin(), messages.end());
            for (natsMsg* msg : messages) bytes_ += held_bytes(msg);
            if (messages_.size() >= kBatch || bytes_ >= kMaxBytes) {
                full.swap(messages_);
                messages_.reserve(kBatch);
                bytes_ = 0;
            } else if (!timer_armed_) {
                timer_armed_ = true;
                arm = true;
            }
        }
        for (natsMsg* msg : full) natsMsg_Destroy(msg);
        if (arm) {
            boost::asio::post(timer_.get_executor(), [self = shared_from_this()] {
                self->timer_.expires_after(kMaxAge);
                self->timer_.async_wait([self](const boost::system::error_code&) { self->flush(); });
            });
        }
    }

    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    static std::size_t held_bytes(natsMsg* msg) {
        const char* subject = natsMsg_GetSubject(msg);
        return static_cast<std::size_t>(std::max(0, natsMsg_GetDataLength(msg))) +
               (subject != nullptr ? std::strlen(subject) : 0) + 128;
    }

    void flush() {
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

    mutable std::mutex mutex_;
    std::vector<natsMsg*> messages_;
    std::size_t bytes_ = 0;
    bool timer_armed_ = false;
    boost::asio::steady_timer timer_;  // used on its strand only
};

// Matches each reply to its request on nats.c's delivery thread. The subscription is
// asynchronous because only then does nats.c pass on a "no responders" status, which names its
// request by the reply subject like any other reply (a synchronous subscription swallows it).
struct ReplyReader {
    ReplyReader(std::shared_ptr<ReplyInbox> inbox, std::shared_ptr<RetiredMessages> retired)
        : inbox(std::move(inbox)), retired(std::move(retired)) {}

    // On nats.c's delivery thread: the reply goes to its request's handler from here, which
    // posts the completion to the request's executor.
    void arrive(natsMsg* msg);

    // On nats.c's delivery thread, once no callback for the subscription runs any more.
    void completed() {
        {
            std::lock_guard lock(mutex);
            subscription_done = true;
        }
        done.notify_all();
    }

    bool wait_completed(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, limit, [this] { return subscription_done; });
    }

    std::shared_ptr<ReplyInbox> inbox;
    std::shared_ptr<RetiredMessages> retired;

    std::mutex mutex;
    std::condition_variable done;
    bool subscription_done = false;
};

// Shared with nats.c's event callbacks. Events of our own close are not logged: a failed
// start-up ends with its own report, not with the client's farewell. nats.c calls the closed
// callback last (and never after a failed connect), so that callback frees it.
struct ConnectionEvents {
    std::atomic<bool> closing{false};
    PermissionLog permissions;
};

}  // namespace detail

namespace {

using detail::ConnectionEvents;
using detail::ReplyInbox;

void invoke(ReplyInbox::Handler& handler, natsMsg* reply, std::string_view error) noexcept {
    try {
        handler(reply, error);
    } catch (...) {
        // Only allocation can fail here; the request is dropped rather than the thread.
    }
}

constexpr std::string_view kTarget = "nats";

std::string connected_url(natsConnection* nc) {
    char url[256] = {};
    if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK || url[0] == '\0') return "the server";
    return url;
}

bool closing(void* closure) { return static_cast<ConnectionEvents*>(closure)->closing.load(); }

// Runs on nats.c's threads: nothing may escape into C.
template <class Message>
void log_event(void* closure, logging::Level level, Message message) noexcept {
    if (closing(closure)) return;
    try {
        logging::log(level, kTarget, message());
    } catch (...) {
    }
}

void on_disconnected(natsConnection*, void* closure) {
    log_event(closure, logging::Level::Info, [] { return std::string("disconnected from the server"); });
}

void on_reconnected(natsConnection* nc, void* closure) {
    log_event(closure, logging::Level::Info, [nc] { return "reconnected to " + redact_url(connected_url(nc)); });
}

void on_closed(natsConnection*, void* closure) {
    log_event(closure, logging::Level::Info, [] { return std::string("connection closed"); });
    delete static_cast<ConnectionEvents*>(closure);
}

// A refused publish or subscribe fails every request that needs it: reported once per subject
// pattern and interval, in the form of the other errors.
void on_permission_error(natsConnection* nc, void* closure) noexcept {
    auto* events = static_cast<ConnectionEvents*>(closure);
    if (events->closing.load()) return;
    try {
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        const auto line = events->permissions.admit((text != nullptr && *text != '\0') ? text : "Permissions Violation",
                                                    PermissionLog::Clock::now());
        if (line) logging::log(logging::Level::Error, kTarget, "error: " + *line);
    } catch (...) {
    }
}

void on_async_error(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
    if (status == NATS_NOT_PERMITTED) return on_permission_error(nc, closure);
    const auto level = status == NATS_SLOW_CONSUMER ? logging::Level::Warn : logging::Level::Error;
    log_event(closure, level, [nc, status] {
        const char* text = nullptr;
        natsConnection_GetLastError(nc, &text);
        // The server names the subject it refused, and a bucket's subjects end in a session id.
        return "error: " + redact_session_keys((text != nullptr && *text != '\0') ? text : natsStatus_GetText(status));
    });
}

void on_reply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<detail::ReplyReader*>(closure)->arrive(msg);
}

void on_reply_subscription_complete(void* closure) { static_cast<detail::ReplyReader*>(closure)->completed(); }

StartupError connect_error(const std::string& url, std::string cause) {
    return StartupError{"cannot connect to the NATS server at " + url, {std::move(cause)}};
}

}  // namespace

void detail::ReplyInbox::run_timer() {
    std::unique_lock lock(mutex);
    while (!closed) {
        if (deadlines.empty()) {
            wake.wait(lock);
            continue;
        }
        const auto [deadline, token] = deadlines.front();
        if (Clock::now() < deadline) {
            // There is a deadline per request: sleeping until each in turn would wake this thread
            // once per request. Late by up to the slack, the expired ones are taken in bulk.
            wake.wait_until(lock, deadline + kTimerSlack);
            continue;
        }
        deadlines.pop_front();
        auto it = waiting.find(token);
        if (it == waiting.end()) continue;  // answered already
        Handler handler = std::move(it->second);
        waiting.erase(it);
        lock.unlock();
        invoke(handler, nullptr, "request timed out");
        handler = nullptr;
        lock.lock();
    }
}

// Set while a handler runs on the delivery thread: should it drop the last handle of the
// connection, the destructor must not wait for that very callback to return.
thread_local bool in_reply_callback = false;

void detail::ReplyReader::arrive(natsMsg* msg) {
    // Taken before the handler runs, which may end the connection and this reader with it.
    const std::shared_ptr<RetiredMessages> spent = retired;
    const std::string_view subject = natsMsg_GetSubject(msg);
    std::uint64_t token = 0;
    if (subject.starts_with(inbox->prefix)) {
        const char* first = subject.data() + inbox->prefix.size();
        const char* last = subject.data() + subject.size();
        const auto [ptr, ec] = std::from_chars(first, last, token);
        if (ec != std::errc() || ptr != last) token = 0;
    }
    if (token != 0) {
        if (auto handler = inbox->take(token)) {
            in_reply_callback = true;
            invoke(handler, msg, {});
            in_reply_callback = false;
        }
    }
    spent->add({&msg, 1});
}

NatsConnection::~NatsConnection() {
    if (inbox_) {
        for (auto& handler : inbox_->close()) invoke(handler, nullptr, "connection closed");
    }
    if (timer_.joinable()) {
        // The last reference may be dropped by a handler running on the timer thread itself.
        if (timer_.get_id() == std::this_thread::get_id()) {
            timer_.detach();
        } else {
            timer_.join();
        }
    }
    // From here on no reply is read; a handler running now (on another thread) ends first.
    if (driver_) driver_->stop();
    if (subscription_ != nullptr) {
        // The delivery thread may be inside the reply callback: the reader stays alive for it
        // (the callback only queues and posts), and the subscription goes once it has returned.
        if (natsSubscription_Unsubscribe(subscription_) == NATS_OK && reader_ && !in_reply_callback) {
            reader_->wait_completed(std::chrono::seconds(5));
        }
        natsSubscription_Destroy(subscription_);
    }
    if (jetstream_ != nullptr) jsCtx_Destroy(jetstream_);
    if (connection_ != nullptr) {
        events_->closing = true;
        natsConnection_Destroy(connection_);
    }
}

std::size_t NatsConnection::held_messages() const { return retired_->held(); }

bool NatsConnection::connected() const {
    return connection_ != nullptr && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

std::uint64_t NatsConnection::reconnects() const {
    natsStatistics* stats = nullptr;
    std::uint64_t count = 0;
    if (connection_ != nullptr && natsStatistics_Create(&stats) == NATS_OK) {
        if (natsConnection_GetStats(connection_, stats) == NATS_OK) {
            natsStatistics_GetCounts(stats, nullptr, nullptr, nullptr, nullptr, &count);
        }
        natsStatistics_Destroy(stats);
    }
    return count;
}

std::size_t NatsConnection::pending() const {
    std::lock_guard lock(inbox_->mutex);
    return inbox_->waiting.size();
}

void NatsConnection::request(const std::string& subject, std::string_view payload,
                             const std::optional<Header>& header, ReplyHandler handler) {
    const std::uint64_t token = inbox_->next_token.fetch_add(1, std::memory_order_relaxed);
    const std::string reply = inbox_->prefix + std::to_string(token);
    if (!inbox_->add(token, handler)) {
        invoke(handler, nullptr, "connection closed");
        return;
    }
    natsStatus status = NATS_OK;
    const int length = static_cast<int>(payload.size());
    if (header) {
        natsMsg* msg = nullptr;
        status = natsMsg_Create(&msg, subject.c_str(), reply.c_str(), payload.data(), length);
        if (status == NATS_OK) status = natsMsgHeader_Set(msg, header->name, header->value.c_str());
        if (status == NATS_OK) status = natsConnection_PublishMsg(connection_, msg);
        if (msg != nullptr) retired_->add({&msg, 1});
    } else {
        status = natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), payload.data(), length);
    }
    if (status != NATS_OK) {
        if (auto failed = inbox_->take(token)) {
            invoke(failed, nullptr, std::string("publish failed: ") + natsStatus_GetText(status));
        }
    }
}

std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const std::string& url,
                                                                         boost::asio::io_context& io) {
    NatsSettings settings;
    settings.servers.push_back(url);
    settings.shown = url;
    return connect_nats(settings, io);
}

std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const NatsSettings& settings,
                                                                         boost::asio::io_context& io) {
    const std::string& url = settings.shown;
    auto driver = NatsSocketDriver::create(io);
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    // Read and written by the io_context's threads rather than nats.c's own.
    if (status == NATS_OK) status = driver->install(options);
    std::optional<StartupError> refused;
    if (status == NATS_OK && (refused = apply_nats_settings(settings, options))) status = NATS_ERR;
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, 5000);
    // Without it nats.c holds each publish back for up to a millisecond to batch writes.
    if (status == NATS_OK) status = natsOptions_SetSendAsap(options, true);
    if (status == NATS_OK) status = natsOptions_SetRetryOnFailedConnect(options, false, nullptr, nullptr);
    // The service has no other way to the bucket, so it never gives up after a loss.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 500);
    if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 16 * 1024 * 1024);
    auto* events = new ConnectionEvents();
    if (status == NATS_OK) status = natsOptions_SetDisconnectedCB(options, on_disconnected, events);
    if (status == NATS_OK) status = natsOptions_SetReconnectedCB(options, on_reconnected, events);
    if (status == NATS_OK) status = natsOptions_SetClosedCB(options, on_closed, events);
    if (status == NATS_OK) status = natsOptions_SetErrorHandler(options, on_async_error, events);
    if (status != NATS_OK) {
        std::string cause = nats_error_text(status);
        natsOptions_Destroy(options);
        delete events;
        if (refused) return std::move(*refused);
        return connect_error(url, std::move(cause));
    }

    std::shared_ptr<NatsConnection> connection(new NatsConnection());
    connection->driver_ = driver;
    connection->retired_ = std::make_shared<detail::RetiredMessages>(io);
    status = natsConnection_Connect(&connection->connection_, options);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        connection->connection_ = nullptr;
        delete events;
        return connect_error(url, nats_error_text(status));
    }
    connection->events_ = events;

    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 5000;
    status = natsConnection_JetStream(&connection->jetstream_, connection->connection_, &js_options);
    if (status != NATS_OK) return StartupError{"cannot create the JetStream context", {nats_error_text(status)}};

    auto inbox = std::make_shared<ReplyInbox>();
    natsInbox* name = nullptr;
    status = natsInbox_Create(&name);
    if (status != NATS_OK) return StartupError{"cannot create the reply inbox", {nats_error_text(status)}};
    inbox->prefix = std::string(name) + ".";
    natsInbox_Destroy(name);

    const std::string wildcard = inbox->prefix + "*";
    auto reader = std::make_shared<detail::ReplyReader>(inbox, connection->retired_);
    status = natsConnection_Subscribe(&connection->subscription_, connection->connection_, wildcard.c_str(), on_reply,
                                      reader.get());
    if (status == NATS_OK) {
        connection->reader_ = reader;
        status = natsSubscription_SetOnCompleteCB(connection->subscription_, on_reply_subscription_complete,
                                                  reader.get());
    }
    // In-flight replies are bounded by the requests themselves.
    if (status == NATS_OK) status = natsSubscription_SetPendingLimits(connection->subscription_, -1, -1);
    if (status == NATS_OK) status = natsConnection_FlushTimeout(connection->connection_, 5000);
    if (status != NATS_OK) return StartupError{"cannot subscribe to the reply inbox", {nats_error_text(status)}};

    connection->inbox_ = inbox;
    try {
        connection->timer_ = std::thread([inbox] { inbox->run_timer(); });
    } catch (const std::system_error& e) {
        return StartupError{"cannot start the request timer", {e.what()}};
    }
    return connection;
}

}  // namespace vellgard
