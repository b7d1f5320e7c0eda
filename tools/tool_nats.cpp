/*
 * Holds one blocking NATS connection for a command and turns the C library's status codes into
 * thrown Failures. open must succeed before any request; bucket() opens the key-value handle on
 * first use. read_through_leader and entry_from send raw requests to the stream's get-message
 * subject, while keys and value go through the key-value API. A permission refusal arrives on a
 * library thread in on_async_error, which records it in Denial, and fail looks there first so that
 * the thrown message names the real cause.
 */
#include "tool_nats.hpp"

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "nats/client_options.hpp"
#include "nats/connect.hpp"
#include "nats/error_text.hpp"
#include "nats/kv_requests.hpp"
#include "nats/log_redaction.hpp"
#include "session_store/reply_message.hpp"

namespace vellgard::tool {

// The server's first refusal for lack of permission. nats.c reports it only to the asynchronous
// error handler, and the refused request's reply never comes, so the handler closes the
// connection: the waiting call returns at once and finds the refusal here.
struct ToolNats::Denial {
    // Guards text, which the library's callback thread writes and fail reads on the calling
    // thread.
    std::mutex mutex;
    std::optional<std::string> text;
};

namespace {

constexpr int kIoBuffer = 4 * 1024 * 1024;

void on_async_error(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
    if (status != NATS_NOT_PERMITTED) return;
    auto* denial = static_cast<ToolNats::Denial*>(closure);
    const char* text = nullptr;
    // The text belongs to the connection, so it is copied into denial before the close.
    natsConnection_GetLastError(nc, &text);
    {
        std::lock_guard lock(denial->mutex);
        // The first refusal is kept, and an empty library text is replaced, so the message of a
        // denial always has something to show.
        if (!denial->text) denial->text = (text != nullptr && *text != '\0') ? text : "Permissions Violation";
    }
    // Must come after the text is stored: closing wakes the blocked call, whose fail then looks
    // for it.
    natsConnection_Close(nc);
}

}  // namespace

// One connection per process, and nats.c may call the handler until the library's own end: the
// handler's state is the process's.
ToolNats::ToolNats() {
    static Denial denial;
    denial_ = &denial;
}

// The handles go first, from the bucket back to the connection they were made from, while the io
// thread still serves the socket. Only then is the driver stopped, the work guard dropped and the
// thread joined; a std::thread destroyed while joinable would terminate the process.
ToolNats::~ToolNats() {
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
    if (driver_) driver_->stop();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
    // nats.c's threads end before the process does: the exit handlers (OpenSSL's among them)
    // must not run under a thread that is still going. One ToolNats serves the whole run.
    (void)nats_CloseAndWait(2000);
}

void ToolNats::open(const NatsSettings& settings) {
    // The guard comes before the thread, because io_.run() returns at once when it has no work.
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
    driver_ = NatsSocketDriver::create(io_);
    natsOptions* options = nullptr;
    natsStatus s = natsOptions_Create(&options);
    if (s == NATS_OK) s = driver_->install(options);
    // What one read event reads at most: room for the largest value with its headers. (A publish
    // only fills the buffer, whatever its size, and the driver's thread writes it: see
    // nats/socket_driver.hpp.) The tool has one request out at a time.
    if (s == NATS_OK) s = natsOptions_SetIOBufSize(options, kIoBuffer);
    if (s == NATS_OK) {
        if (auto error = apply_nats_settings(settings, options)) {
            // The throw skips the common destroy below, so the options are released here.
            natsOptions_Destroy(options);
            throw Failure{one_line(*error)};
        }
    }
    if (s == NATS_OK) s = natsOptions_SetTimeout(options, 5000);
    if (s == NATS_OK) s = natsOptions_SetErrorHandler(options, on_async_error, denial_);
    // Replies under a prefix of the tool's own, which the server lets no other user read.
    if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(options, "_INBOX.vellgard_session");
    if (s == NATS_OK) s = open_nats_connection(&connection_, options, settings);
    // Released before check, which may throw.
    natsOptions_Destroy(options);
    check(s, "cannot connect to " + settings.shown);
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = 5000;
    check(natsConnection_JetStream(&js_, connection_, &js_options), "cannot create the JetStream context");
}

void ToolNats::fail(natsStatus status, const std::string& operation) const {
    {
        std::lock_guard lock(denial_->mutex);
        // Looked at before status, because after the handler's close the status may tell only of a
        // closed connection. Once a refusal is stored, each later failure is reported as a denial
        // too.
        if (denial_->text) throw Failure{"permission denied: " + operation + ": " + redact_session_keys(*denial_->text)};
    }
    throw Failure{operation + ": " + redact_session_keys(nats_error_text(status))};
}

void ToolNats::check(natsStatus status, const std::string& operation) const {
    if (status != NATS_OK) fail(status, operation);
}

kvStore* ToolNats::bucket() {
    if (kv_ == nullptr) {
        const natsStatus s = js_KeyValue(&kv_, js_, kBucket);
        if (s == NATS_NOT_FOUND) throw Failure{"bucket sessions not found (run: vellgard-session init)"};
        check(s, "cannot open bucket sessions");
    }
    return kv_;
}

LookupResult ToolNats::read_through_leader(const std::string& id) {
    const std::string subject = kv::stream_get_subject(kBucket);
    const std::string request = kv::last_by_subject_request(kBucket, id);
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, connection_, subject.c_str(), request.data(),
                                                static_cast<int>(request.size()), 5000);
    check(s, "cannot read session " + id);
    LookupResult result = nats_reply::lookup_from_stream_get(id, nats_reply::reply_parts(reply));
    natsMsg_Destroy(reply);
    // Of the decoded results only Failed throws; NotFound goes back to the caller, which can test
    // it with holds_value.
    if (result.status == LookupResult::Status::Failed) {
        throw Failure{"cannot read session " + id + ": " + result.error};
    }
    return result;
}

std::uint64_t ToolNats::publish(const std::string& id, const std::string& value, bool erase, std::uint64_t expected) {
    natsMsg* msg = nullptr;
    const std::string subject = kv::key_subject(kBucket, id);
    natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size()));
    // This header is what makes the message a delete marker; an empty value without it would be a
    // put of an empty string.
    if (s == NATS_OK && erase) s = natsMsgHeader_Set(msg, "KV-Operation", "DEL");
    if (s != NATS_OK) {
        natsMsg_Destroy(msg);
        fail(s, "cannot build message");
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.ExpectLastSubjectSeq = expected;  // 0: unconditional
    jsPubAck* ack = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    s = js_PublishMsg(&ack, js_, msg, &options, &js_error);
    natsMsg_Destroy(msg);
    // Only a lost race on `expected` becomes 0; other errors throw. 0 cannot be mistaken for a
    // revision, since stream sequences start at 1.
    if (s != NATS_OK && js_error == JSStreamWrongLastSequenceErr) return 0;
    check(s, "cannot update session " + id);
    const std::uint64_t revision = ack->Sequence;
    jsPubAck_Destroy(ack);
    return revision;
}

std::vector<std::string> ToolNats::keys() {
    kvKeysList list{};
    const natsStatus s = kvStore_Keys(&list, bucket(), nullptr);
    if (s == NATS_NOT_FOUND) return {};  // no live keys
    check(s, "cannot list keys");
    // Copied out, because the list owns its strings.
    std::vector<std::string> keys(list.Keys, list.Keys + list.Count);
    kvKeysList_Destroy(&list);
    return keys;
}

// Asks for the first message at or after `sequence` whose subject lies under the bucket's prefix.
// To walk the stream, pass the last entry's revision plus 1: after an entry at 17 the request
// begins with {"seq":18.
std::optional<ToolNats::StreamEntry> ToolNats::entry_from(std::uint64_t sequence) {
    const std::string subject = kv::stream_get_subject(kBucket);
    const std::string prefix = kv::key_subject(kBucket, "");
    const std::string request = R"({"seq":)" + std::to_string(sequence) + R"(,"next_by_subj":")" + prefix + ">\"}";
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, connection_, subject.c_str(), request.data(),
                                                static_cast<int>(request.size()), 5000);
    check(s, "cannot read the bucket's stream");
    const nats_reply::ReplyParts parts = nats_reply::reply_parts(reply);
    StreamEntry found;
    // The key is unknown until the subject has been read, so the lookup gets an empty one and the
    // real key is filled in at the end.
    found.latest = nats_reply::lookup_from_stream_get("", parts);
    if (found.latest.status == LookupResult::Status::Found) {
        // With exceptions off, malformed text yields a discarded value, for which is_object is
        // false; the key then stays empty and is refused below.
        const auto doc = nlohmann::json::parse(parts.data, nullptr, false);
        const auto* message = doc.is_object() && doc.contains("message") ? &doc["message"] : nullptr;
        if (message != nullptr && message->is_object() && message->contains("subject") && (*message)["subject"].is_string()) {
            const std::string& name = (*message)["subject"].get_ref<const std::string&>();
            // Strictly longer than the prefix, so an empty key is not accepted.
            if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) found.key = name.substr(prefix.size());
        }
    }
    natsMsg_Destroy(reply);
    if (found.latest.status == LookupResult::Status::NotFound) return std::nullopt;
    if (found.latest.status == LookupResult::Status::Failed)
        throw Failure{"cannot read the bucket's stream: " + found.latest.error};
    if (found.key.empty()) throw Failure{"cannot read the bucket's stream: a message without a key"};
    found.latest.entry.key = found.key;
    return found;
}

std::optional<std::string> ToolNats::value(const std::string& id) {
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, bucket(), id.c_str());
    if (s == NATS_NOT_FOUND) return std::nullopt;  // deleted meanwhile
    check(s, "cannot read session " + id);
    // Built from pointer and length, so zero bytes inside the value survive, and copied before the
    // entry is destroyed.
    std::string value(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return value;
}

jsStreamInfo* ToolNats::stream_info() {
    jsStreamInfo* info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetStreamInfo(&info, js_, kv::stream_name(kBucket).c_str(), nullptr, &js_error);
    if (s == NATS_NOT_FOUND) throw Failure{"bucket sessions not found (run: vellgard-session init)"};
    check(s, "cannot read stream " + kv::stream_name(kBucket));
    return info;
}

bool holds_value(const LookupResult& latest) {
    return latest.status == LookupResult::Status::Found && latest.entry.operation == Operation::Put;
}

}  // namespace vellgard::tool
