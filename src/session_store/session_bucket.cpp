/*
 * Looks up and updates session entries in a JetStream key-value bucket over the shared connection.
 * After acquire() has checked the bucket and fixed the read path, each call builds a request, and
 * hand_on() carries the reply to the caller's executor, where it is read and the completion runs.
 * Calls refused early also complete through the executor, so a completion does not run inside the
 * call that started it. Lookups report how they ended to a StoreHealth shared by copies of the
 * bucket, and probe() uses that record to decide whether to send a lookup of its own.
 */
#include "session_store/session_bucket.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "nats/connection.hpp"
#include "nats/connection_events.hpp"
#include "nats/error_text.hpp"
#include "nats/kv_requests.hpp"
#include "session_store/nats_reply.hpp"
#include "session_store/reply_message.hpp"
#include "session_store/session_key.hpp"

namespace vellgard {
namespace {

constexpr std::string_view kInvalidKey = "invalid key";
constexpr std::string_view kServerAway = "server away";

// The switch has no default label, so a compiler can point out an enumerator that is added and not
// mapped.
StoreFailure store_failure(RequestFailure failure) {
    switch (failure) {
        case RequestFailure::TimedOut: return StoreFailure::TimedOut;
        case RequestFailure::ConnectionClosed: return StoreFailure::ConnectionClosed;
        case RequestFailure::ConnectionLost: return StoreFailure::ConnectionLost;
        case RequestFailure::PublishFailed: return StoreFailure::PublishFailed;
        case RequestFailure::StoreSilent: return StoreFailure::StoreSilent;
        // The key makes the request longer than the server takes: nothing was sent.
        case RequestFailure::TooLong: return StoreFailure::InvalidKey;
        case RequestFailure::None: break;
    }
    return StoreFailure::None;
}

// The failure's text as the store tells it: a request too long is told by its key.
std::string store_error(RequestFailure failure, std::string error) {
    // Keeps the text in step with store_failure(), which maps the same case to InvalidKey.
    return failure == RequestFailure::TooLong ? std::string(kInvalidKey) : std::move(error);
}

LookupResult lookup_failed(StoreFailure failure, std::string error) {
    LookupResult result;
    result.status = LookupResult::Status::Failed;
    result.error = std::move(error);
    result.failure = failure;
    return result;
}

UpdateResult update_failed(StoreFailure failure, std::string error) {
    UpdateResult result;
    result.error = std::move(error);
    result.failure = failure;
    return result;
}

// Bucket names as JetStream accepts them.
bool is_valid_bucket_name(std::string_view name) {
    // The name becomes part of NATS subjects, where a dot separates tokens: "web_1" passes and
    // "web.1" does not.
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

// The JetStream code is added only when there is one, since a failure in the client itself leaves
// it at 0.
std::string client_error_text(natsStatus status, jsErrCode js_error) {
    std::string result = nats_error_text(status);
    if (js_error != 0) result += " (JetStream error code " + std::to_string(static_cast<int>(js_error)) + ")";
    return result;
}

// The request's handler on nats.c's delivery thread (or the time-out thread): the reply, or why
// there is none, is posted as it is to `executor`, where `read` makes the result of it and
// `done` gets that. One post per reply; nothing else runs on nats.c's thread.
template <class Read, class Done>
NatsConnection::ReplyHandler hand_on(const boost::asio::any_io_executor& executor, Read read, Done done) {
    // The call moves `read` and `done` out of the handler, so it works once only, which is what
    // the connection promises.
    return [executor, read = std::move(read), done = std::move(done)](
               ReplyMessage reply, RequestFailure failure, std::string_view error) mutable {
        // The error text is copied because its view need not outlive this call; the reply moves
        // along and keeps its message alive until it is read.
        boost::asio::post(executor, [read = std::move(read), done = std::move(done), reply = std::move(reply),
                                     failure, error = std::string(error)]() mutable {
            // `read` gets a null pointer when there is no reply. Its result must own all it holds,
            // because the message is released on the next line.
            auto result = read(reply.get(), failure, std::move(error));
            reply.reset();  // given back before the completion runs
            done(std::move(result));
        });
    };
}

}  // namespace

SessionBucket::SessionBucket(std::shared_ptr<NatsConnection> connection, std::string name, ReadPath read_path,
                             std::shared_ptr<StoreHealth> health)
    : connection_(std::move(connection)), name_(std::move(name)), read_path_(read_path), health_(std::move(health)) {}

// Waits for the server's answer on the calling thread, unlike the lookups and updates, so it
// belongs in start-up.
std::variant<SessionBucket, StartupError> SessionBucket::acquire(std::shared_ptr<NatsConnection> connection,
                                                                 std::string_view bucket,
                                                                 bool direct_whenever_allowed) {
    const std::string name(bucket);
    // Has to come before the JetStream context is taken from the connection below.
    if (!connection) return StartupError{"cannot acquire bucket \"" + name + "\": no connection", {}};
    if (!is_valid_bucket_name(bucket)) return StartupError{"invalid bucket name \"" + name + "\"", {}};

    const std::string stream = kv::stream_name(name);
    jsStreamInfo* info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetStreamInfo(&info, connection->jetstream(), stream.c_str(), nullptr, &js_error);
    if (status != NATS_OK) {
        // A missing bucket gets a text of its own, apart from a server that could not be asked;
        // the client's error goes along as detail in both cases.
        const std::string text = status == NATS_NOT_FOUND ? "bucket \"" + name + "\" not found"
                                                          : "cannot acquire bucket \"" + name + "\"";
        return StartupError{text, {client_error_text(status, js_error)}};
    }
    // Without a configuration the replica count is unknown, and the leader's answer is right for
    // any count.
    const ReadPath read_path = info->Config == nullptr
                                   ? ReadPath::Leader
                                   : choose_read_path(static_cast<int>(info->Config->Replicas), info->Config->AllowDirect,
                                                      direct_whenever_allowed);
    // The stream info is ours to free, and only after the read path has been taken from its
    // configuration.
    jsStreamInfo_Destroy(info);
    return SessionBucket(std::move(connection), name, read_path, std::make_shared<StoreHealth>());
}

void SessionBucket::get_latest(std::string_view key, const boost::asio::any_io_executor& executor,
                               LookupDone done) const {
    // A lookup lost with the connection is asked once more: it waits for the reconnection (or is
    // refused at once when the server stays away). The retry holds no handle of the connection,
    // so that dropping the last one still ends it.
    auto retry = [connection = std::weak_ptr<NatsConnection>(connection_), name = name_, read_path = read_path_,
                  health = health_, key = std::string(key), executor, done = std::move(done)](LookupResult result) mutable {
        // Only a lost connection is worth a second try; a time-out or an error from the server
        // goes straight to `done`.
        if (result.failure == StoreFailure::ConnectionLost) {
            if (auto still = connection.lock()) {
                // Calls look_up() and not get_latest(), so a second loss reaches `done` instead of
                // starting a third try. The temporary bucket may go as soon as this returns,
                // because the pending request holds copies and no pointer to it.
                SessionBucket(std::move(still), std::move(name), read_path, std::move(health))
                    .look_up(key, executor, std::move(done));
                return;
            }
        }
        done(std::move(result));
    };
    look_up(key, executor, std::move(retry));
}

void SessionBucket::probe(const boost::asio::any_io_executor& executor) const {
    // begin_probe() comes last so that a probe is begun only when one is needed; once begun, it
    // has to be matched by probe_ended().
    if (!health_->needs_probe(StoreHealth::Clock::now()) || !health_->begin_probe()) return;
    // The result is ignored because look_up() has already reported a lookup that was sent. Holding
    // the health record and not the bucket lets the probe outlive the bucket.
    get_latest(kReadinessProbeKey, executor, [health = health_](LookupResult) { health->probe_ended(); });
}

void SessionBucket::look_up(std::string_view key, const boost::asio::any_io_executor& executor, LookupDone done) const {
    if (!is_valid_key(key)) {
        // Posted and not called directly, so the caller need not expect its completion to run
        // before this function returns.
        boost::asio::post(executor, [done = std::move(done)] {
            done(lookup_failed(StoreFailure::InvalidKey, std::string(kInvalidKey)));
        });
        return;
    }
    // The answer is known: waiting for the time-out would only hold the client.
    if (outage_outlasted_grace(connection_->down_since(), LinkClock::now())) {
        // Nothing is sent in this case, and the health record hears nothing of it either.
        boost::asio::post(executor, [done = std::move(done)] {
            done(lookup_failed(StoreFailure::ServerAway, std::string(kServerAway)));
        });
        return;
    }
    // The two paths ask differently: a direct get names the key in its subject and has no payload,
    // while a stream get uses one subject per bucket and names the key in the payload.
    const bool direct = read_path_ == ReadPath::Direct;
    const std::string subject = direct ? kv::direct_get_subject(name_, key) : kv::stream_get_subject(name_);
    const std::string payload = direct ? std::string() : kv::last_by_subject_request(name_, key);
    // The key is copied because the caller's view may be gone when the reply arrives.
    auto read = [key = std::string(key), direct, health = health_](natsMsg* reply, RequestFailure failure,
                                                                  std::string error) {
        // The reader has to match the path the request took: one expects raw data with headers,
        // the other JSON with base64 parts.
        LookupResult result = reply == nullptr ? lookup_failed(store_failure(failure), store_error(failure, std::move(error)))
                              : direct         ? nats_reply::lookup_from_direct_get(key, nats_reply::reply_parts(reply))
                                               : nats_reply::lookup_from_stream_get(key, nats_reply::reply_parts(reply));
        // Runs on the executor before the completion, and once for each try, so a lookup that is
        // retried can report twice.
        health->lookup_ended(result.failure);
        return result;
    };
    connection_->request(subject, payload, std::nullopt, hand_on(executor, std::move(read), std::move(done)),
                         NatsConnection::RequestKind::Lookup);
}

// Sent once and not retried: when the connection is lost, the server may already have stored the
// value, so a failure of that kind does not prove that nothing was written.
void SessionBucket::update(std::string_view key, std::string_view value, std::uint64_t expected_revision,
                           const boost::asio::any_io_executor& executor, UpdateDone done) const {
    if (!is_valid_key(key)) {
        boost::asio::post(executor, [done = std::move(done)] {
            done(update_failed(StoreFailure::InvalidKey, std::string(kInvalidKey)));
        });
        return;
    }
    // Makes the write conditional: with 7, the server stores the value only if the last message on
    // the key's subject has sequence 7. Otherwise its error comes back as a conflict.
    const NatsConnection::Header expected{kv::kExpectedLastSubjectSequence, std::to_string(expected_revision)};
    auto read = [](natsMsg* reply, RequestFailure failure, std::string error) {
        // Without a reply there is no acknowledgement to read, only the connection's reason.
        if (reply == nullptr) return update_failed(store_failure(failure), store_error(failure, std::move(error)));
        return nats_reply::update_from_pub_ack(nats_reply::reply_parts(reply));
    };
    connection_->request(kv::key_subject(name_, key), value, expected,
                         hand_on(executor, std::move(read), std::move(done)));
}

}  // namespace vellgard
