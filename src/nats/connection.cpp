#include "nats/connection.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <system_error>
#include <utility>

#include "nats/connect.hpp"
#include "nats/connection_events.hpp"
#include "nats/control_line.hpp"
#include "nats/client_options.hpp"
#include "nats/error_text.hpp"
#include "nats/server_url.hpp"

#ifdef VELLGARD_BENCH_HOOKS
#include "bench_timeline/request_timeline.hpp"
#endif

namespace vellgard {

// Matches each reply to its request on nats.c's delivery thread and hands it on. The
// subscription is asynchronous because only then does nats.c pass on a "no responders" status,
// which names its request by the reply subject like any other reply (a synchronous subscription
// swallows it).
struct ReplyReader {
    ReplyReader(std::shared_ptr<ReplyInbox> of_inbox, std::shared_ptr<RetiredMessages> retired_messages)
        : inbox(std::move(of_inbox)), retired(std::move(retired_messages)) {}

    // On nats.c's delivery thread: the reply goes to its request's handler, which posts it.
    void arrive(natsMsg* msg) {
        ReplyMessage reply(msg, retired);
        const std::optional<std::uint64_t> token = inbox->token_of(natsMsg_GetSubject(msg));
#ifdef VELLGARD_BENCH_HOOKS
        if (token) timeline::reply_arrived(*token);
#endif
        if (auto handler = inbox->take_reply(token)) {
            invoke(handler, std::move(reply), RequestFailure::None, {});
        }
    }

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

    const std::shared_ptr<ReplyInbox> inbox;
    const std::shared_ptr<RetiredMessages> retired;

    std::mutex mutex;
    std::condition_variable done;
    bool subscription_done = false;
};

namespace {

// nats.c's closure of the reply subscription: a reference to the reader that the on-complete
// callback, nats.c's last call for the subscription, gives back.
using ReaderReference = std::shared_ptr<ReplyReader>;

void on_reply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    (*static_cast<ReaderReference*>(closure))->arrive(msg);
}

void on_reply_subscription_complete(void* closure) {
    auto* reference = static_cast<ReaderReference*>(closure);
    (*reference)->completed();
    delete reference;
}

// nats.c wakes its threads for every message: the delivery thread for every reply, its
// collector for every message given back. Woken while the serving thread that woke it still
// holds the lock they share, a thread that preempts its waker at once blocks on that lock at
// once: two switches per message. Without wake-up preemption (a batch thread, of normal
// priority all the same) it runs when a core is free and takes the messages queued meanwhile
// in one go. The threads inherit the policy of the thread that starts them, so the connection
// is made under it; a refusal changes nothing but the speed.
class BatchThreadsMade {
public:
    BatchThreadsMade() {
#ifdef VELLGARD_BENCH_HOOKS
        // Builds configured with VELLGARD_BENCHMARKS only: VELLGARD_BENCH_BATCH=0 leaves nats.c's
        // threads under the usual policy, so that bench/run.sh can compare the two.
        if (const char* batch = std::getenv("VELLGARD_BENCH_BATCH"); batch != nullptr && std::string_view(batch) == "0") return;
#endif
        if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0 || policy_ != SCHED_OTHER) return;
        const sched_param batch{};
        changed_ = pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch) == 0;
    }
    ~BatchThreadsMade() {
        if (changed_) (void)pthread_setschedparam(pthread_self(), policy_, &param_);
    }
    BatchThreadsMade(const BatchThreadsMade&) = delete;
    BatchThreadsMade& operator=(const BatchThreadsMade&) = delete;

private:
    int policy_ = SCHED_OTHER;
    sched_param param_{};
    bool changed_ = false;
};

StartupError connect_error(const std::string& url, std::string cause) {
    return StartupError{"cannot connect to the NATS server at " + url, {std::move(cause)}};
}

}  // namespace

NatsConnection::~NatsConnection() {
    if (inbox_) {
        for (auto& handler : inbox_->close()) invoke(handler, {}, RequestFailure::ConnectionClosed, "connection closed");
    }
    if (timer_.joinable()) {
        // Handlers only post, so the timer thread never drops the last reference; should it
        // happen all the same, the thread is left to end on its own.
        if (timer_.get_id() == std::this_thread::get_id()) {
            timer_.detach();
        } else {
            timer_.join();
        }
    }
    // From here on no reply is read; a handler running now (on another thread) ends first.
    if (driver_) driver_->stop();
    if (subscription_ != nullptr) {
        // A reply being handed on may still be in the reader, which nats.c keeps alive until the
        // subscription completes.
        if (natsSubscription_Unsubscribe(subscription_) == NATS_OK && reader_) {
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

std::size_t NatsConnection::pending() const { return inbox_->waiting_count(); }

std::shared_ptr<const StoreSilence> NatsConnection::silence() const { return inbox_->silence(); }

std::optional<std::chrono::steady_clock::time_point> NatsConnection::down_since() const {
    return events_->link.down_since();
}

natsStatus NatsConnection::subscribe(natsSubscription** subscription, const std::string& subject,
                                     natsMsgHandler handler, void* closure) {
    return natsConnection_Subscribe(subscription, connection_, subject.c_str(), handler, closure);
}

void NatsConnection::unsubscribe(natsSubscription* subscription) {
    natsSubscription_Unsubscribe(subscription);
}

natsStatus NatsConnection::publish(const std::string& subject, std::string_view payload) {
    return natsConnection_Publish(connection_, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
}

void NatsConnection::request(const std::string& subject, std::string_view payload,
                             const std::optional<Header>& header, ReplyHandler handler, RequestKind kind) {
    const std::uint64_t token = inbox_->next_token.fetch_add(1, std::memory_order_relaxed);
    const std::string reply = inbox_->reply_subject(token);
    const std::optional<std::size_t> header_block =
        header ? std::optional<std::size_t>(header_block_size(header->name, header->value)) : std::nullopt;
    // The server would close the connection shared by every request.
    if (!fits_control_line(subject.size(), reply.size(), header_block, payload.size())) {
        invoke(handler, {}, RequestFailure::TooLong, "request too long for the server");
        return;
    }
    switch (inbox_->add(token, handler, kind == RequestKind::Lookup)) {
        case ReplyInbox::Added::Yes: break;
        case ReplyInbox::Added::Closed:
            invoke(handler, {}, RequestFailure::ConnectionClosed, "connection closed");
            return;
        case ReplyInbox::Added::Silent:
            invoke(handler, {}, RequestFailure::StoreSilent, "store silent");
            return;
    }
    natsStatus status = NATS_OK;
    const int length = static_cast<int>(payload.size());
    if (header) {
        natsMsg* msg = nullptr;
        status = natsMsg_Create(&msg, subject.c_str(), reply.c_str(), payload.data(), length);
        if (status == NATS_OK) status = natsMsgHeader_Set(msg, header->name, header->value.c_str());
        // Only buffered: the driver's strand writes it (nats/socket_driver.hpp).
        if (status == NATS_OK) status = natsConnection_PublishMsg(connection_, msg);
        if (msg != nullptr) retired_->add({&msg, 1});
    } else {
        status = natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), payload.data(), length);
    }
#ifdef VELLGARD_BENCH_HOOKS
    if (status == NATS_OK && kind == RequestKind::Lookup) timeline::lookup_published(token);
#endif
    if (status != NATS_OK) {
        if (auto failed = inbox_->take(token)) {
            invoke(failed, {}, RequestFailure::PublishFailed, std::string("publish failed: ") + natsStatus_GetText(status));
        }
    }
}

std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const std::string& url,
                                                                         boost::asio::io_context& io) {
    NatsSettings settings;
    settings.servers.push_back(url);
    settings.shown = redact_url(url);
    return connect_nats(settings, io);
}

std::variant<std::shared_ptr<NatsConnection>, StartupError> connect_nats(const NatsSettings& settings,
                                                                         boost::asio::io_context& io,
                                                                         const char* inbox_prefix) {
    const BatchThreadsMade batch_threads;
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
    // Attempts this far apart (and up to 100 ms of jitter): a server back within half a second is
    // reached well within kOutageGrace.
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 500);
    if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 16 * 1024 * 1024);
    if (status == NATS_OK) status = natsOptions_SetCustomInboxPrefix(options, inbox_prefix);
    auto events = std::make_shared<ConnectionEvents>();
    auto* events_reference = new EventsReference(events);
    if (status == NATS_OK) status = install_connection_events(options, events_reference);
    if (status != NATS_OK) {
        std::string cause = nats_error_text(status);
        natsOptions_Destroy(options);
        delete events_reference;
        if (refused) return std::move(*refused);
        return connect_error(url, std::move(cause));
    }

    std::shared_ptr<NatsConnection> connection(new NatsConnection());
    connection->driver_ = driver;
    connection->events_ = events;
    connection->retired_ = std::make_shared<RetiredMessages>(io);
    status = open_nats_connection(&connection->connection_, options, settings);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        connection->connection_ = nullptr;
        delete events_reference;
        return connect_error(url, nats_error_text(status));
    }

    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 5000;
    status = natsConnection_JetStream(&connection->jetstream_, connection->connection_, &js_options);
    if (status != NATS_OK) return StartupError{"cannot create the JetStream context", {nats_error_text(status)}};

    // Our own inbox under the connection's prefix: "<prefix>.<nuid>." (nats.c names its inboxes
    // "_INBOX.<nuid>" whatever the prefix).
    natsInbox* name = nullptr;
    status = natsInbox_Create(&name);
    if (status != NATS_OK) return StartupError{"cannot create the reply inbox", {nats_error_text(status)}};
    std::string nuid(name);
    natsInbox_Destroy(name);
    nuid.erase(0, nuid.rfind('.') + 1);
    auto inbox = std::make_shared<ReplyInbox>(std::string(inbox_prefix) + "." + nuid + ".", settings.request_timeout,
                                              settings.silence_window);

    const std::string wildcard = inbox->prefix + "*";
    auto reader = std::make_shared<ReplyReader>(inbox, connection->retired_);
    auto* reference = new ReaderReference(reader);
    status = natsConnection_Subscribe(&connection->subscription_, connection->connection_, wildcard.c_str(), on_reply,
                                      reference);
    if (status != NATS_OK) delete reference;
    if (status == NATS_OK) {
        connection->reader_ = reader;
        // From here on nats.c owns the reference (should this fail, it is left to the process's
        // end: the start-up fails with it).
        status = natsSubscription_SetOnCompleteCB(connection->subscription_, on_reply_subscription_complete, reference);
    }
    // In-flight replies are bounded by the requests themselves.
    if (status == NATS_OK) status = natsSubscription_SetPendingLimits(connection->subscription_, -1, -1);
    if (status == NATS_OK) status = natsConnection_FlushTimeout(connection->connection_, 5000);
    if (status != NATS_OK) return StartupError{"cannot subscribe to the reply inbox", {nats_error_text(status)}};

    connection->inbox_ = inbox;
    events->watch(inbox);
    try {
        connection->timer_ = std::thread([inbox] { inbox->run_timer(); });
    } catch (const std::system_error& e) {
        return StartupError{"cannot start the request timer", {e.what()}};
    }
    return connection;
}

}  // namespace vellgard
