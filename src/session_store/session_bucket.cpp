/*
 * Turns lookups and conditional updates of one JetStream key-value bucket into requests on a
 * shared connection. acquire asks for the bucket's stream once and fixes the read path; get_latest
 * then builds the request that path needs and hands the reply to the matching decoder, while
 * update publishes to the key's own subject. Replies are taken apart by parts_of and decoded
 * inside the connection's callback, and just the finished result travels to the caller's executor.
 * Failures arrive through the same completion as successes, as a result with an error text.
 */
#include "session_store/session_bucket.hpp"

#include <optional>
#include <utility>

#include <boost/asio/post.hpp>

#include "session_store/nats_connection.hpp"
#include "session_store/nats_reply.hpp"
#include "session_store/nats_settings.hpp"
#include "session_store/session_key.hpp"

namespace vellgard {
namespace {

LookupResult lookup_failed(std::string error) {
    LookupResult result;
    result.status = LookupResult::Status::Failed;
    result.error = std::move(error);
    return result;
}

// The view points into the message's own header storage, so it must not be used after the message
// is destroyed. An absent header and a null value both give nullopt.
std::optional<std::string_view> header(natsMsg* msg, const char* name) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
    return std::string_view(value);
}

// nats.c keeps the code and text of a reply's status line as the headers "Status" and "Description".
nats_reply::ReplyParts parts_of(natsMsg* msg) {
    nats_reply::ReplyParts parts;
    parts.status = header(msg, "Status");
    // A description is looked up only beside a status; a status without one gets the empty text.
    if (parts.status) parts.description = header(msg, "Description").value_or("");
    parts.sequence = header(msg, "Nats-Sequence");
    parts.operation = header(msg, "KV-Operation");
    const char* data = natsMsg_GetData(msg);
    // The payload is taken by its length, so NUL bytes inside it do not cut it short. Without a
    // payload `data` keeps its default.
    if (data != nullptr) parts.data = std::string_view(data, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    return parts;
}

// Bucket names as JetStream accepts them.
bool is_valid_bucket_name(std::string_view name) {
    // The name is pasted unescaped into stream names, subjects and a JSON body. A dot would add a
    // subject token, and "*" or ">" would act as wildcards, so none of them may pass.
    if (name.empty()) return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string client_error_text(natsStatus status, jsErrCode js_error) {
    std::string result = nats_error_text(status);
    // JetStream's own code is added only when there is one; 0 stands for none.
    if (js_error != 0) result += " (JetStream error code " + std::to_string(static_cast<int>(js_error)) + ")";
    return result;
}

}  // namespace

SessionBucket::SessionBucket(std::shared_ptr<NatsConnection> connection, std::string name, ReadPath read_path)
    : connection_(std::move(connection)), name_(std::move(name)), read_path_(read_path) {}

std::variant<SessionBucket, StartupError> SessionBucket::acquire(std::shared_ptr<NatsConnection> connection,
                                                                 std::string_view bucket,
                                                                 bool direct_whenever_allowed) {
    const std::string name(bucket);
    if (!connection) return StartupError{"cannot acquire bucket \"" + name + "\": no connection", {}};
    if (!is_valid_bucket_name(bucket)) return StartupError{"invalid bucket name \"" + name + "\"", {}};

    // JetStream keeps a key-value bucket in a stream named after it: bucket "sessions" lives in
    // "KV_sessions".
    const std::string stream = "KV_" + name;
    jsStreamInfo* info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    const natsStatus status = js_GetStreamInfo(&info, connection->jetstream(), stream.c_str(), nullptr, &js_error);
    if (status != NATS_OK) {
        const std::string text = status == NATS_NOT_FOUND ? "bucket \"" + name + "\" not found"
                                                          : "cannot acquire bucket \"" + name + "\"";
        return StartupError{text, {client_error_text(status, js_error)}};
    }
    // A reply without a configuration falls back to reading through the leader. The choice is made
    // before the info is destroyed, because it reads the replica count and the direct flag from
    // it.
    const ReadPath read_path = info->Config == nullptr
                                   ? ReadPath::Leader
                                   : choose_read_path(static_cast<int>(info->Config->Replicas), info->Config->AllowDirect,
                                                      direct_whenever_allowed);
    jsStreamInfo_Destroy(info);
    return SessionBucket(std::move(connection), name, read_path);
}

void SessionBucket::get_latest(std::string_view key, const boost::asio::any_io_executor& executor,
                               LookupDone done) const {
    // The key goes unescaped into a subject and a JSON string below; the check admits no quote,
    // backslash, space or wildcard. The refusal is posted like any other result, so get_latest
    // does not call `done` itself.
    if (!is_valid_key(key)) {
        boost::asio::post(executor, [done = std::move(done)] { done(lookup_failed("invalid key")); });
        return;
    }
    std::string subject;
    std::string payload;
    const bool direct = read_path_ == ReadPath::Direct;
    if (direct) {
        // The last message on the key's subject, named in the request subject itself.
        subject.append("$JS.API.DIRECT.GET.KV_").append(name_).append(".$KV.").append(name_).append(".").append(key);
    } else {
        // Here the subject is the same for every key and the key travels in the body: key "a.b" in
        // bucket "sessions" asks for {"last_by_subj":"$KV.sessions.a.b"}.
        subject.append("$JS.API.STREAM.MSG.GET.KV_").append(name_);
        payload.append(R"({"last_by_subj":"$KV.)").append(name_).append(".").append(key).append("\"}");
    }
    // The callback outlives this call, so it owns a copy of the key and its own executor handle
    // instead of the caller's view and reference. A null reply means that the request failed and
    // `error` says why.
    connection_->request(
        subject, payload, std::nullopt,
        [executor, done = std::move(done), key = std::string(key), direct](
            natsMsg* reply, std::string_view error) mutable {
            LookupResult result;
            if (reply == nullptr) {
                result = lookup_failed(std::string(error));
            } else if (direct) {
                result = nats_reply::lookup_from_direct_get(key, parts_of(reply));
            } else {
                result = nats_reply::lookup_from_stream_get(key, parts_of(reply));
            }
            boost::asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
                done(std::move(result));
            });
        });
}

void SessionBucket::update(std::string_view key, std::string_view value, std::uint64_t expected_revision,
                           const boost::asio::any_io_executor& executor, UpdateDone done) const {
    if (!is_valid_key(key)) {
        // With no executor to post to, the refusal runs `done` inside this call, before update
        // returns.
        if (!executor) return done(UpdateResult{false, 0, "invalid key"});
        boost::asio::post(executor, [done = std::move(done)] { done(UpdateResult{false, 0, "invalid key"}); });
        return;
    }
    std::string subject;
    subject.append("$KV.").append(name_).append(".").append(key);
    // JetStream compares this number with the sequence of the last message on the subject: 7 asks
    // for the write to be stored only on top of revision 7. For replicated buckets see
    // revocation.hpp on what that check covers.
    const NatsConnection::Header expected{"Nats-Expected-Last-Subject-Sequence", std::to_string(expected_revision)};
    connection_->request(subject, value, expected,
                         [executor, done = std::move(done)](natsMsg* reply, std::string_view error) mutable {
                             UpdateResult result;
                             // `ok` stays false and `revision` 0 when no reply came.
                             if (reply == nullptr) {
                                 result.error = std::string(error);
                             } else {
                                 result = nats_reply::update_from_pub_ack(parts_of(reply));
                             }
                             // Without an executor the caller asked for no hop.
                             if (!executor) return done(std::move(result));
                             boost::asio::post(executor, [done = std::move(done), result = std::move(result)]() mutable {
                                 done(std::move(result));
                             });
                         });
}

}  // namespace vellgard
