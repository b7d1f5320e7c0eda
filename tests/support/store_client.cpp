/*
 * Turns nats.c calls into methods that throw std::runtime_error, naming the step, on a status they
 * do not expect. The constructor opens the connection and the JetStream context; the key-value
 * handle is opened by the first call that needs it, so the stream must exist before put, erase,
 * purge or get. What the library allocates for an answer is copied into plain structs and
 * destroyed before the method returns.
 */
#include "store_client.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vellgard::test {
namespace {

void check(natsStatus status, const char* what) {
    if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

}  // namespace

StoreClient::StoreClient(const std::string& url) {
    check(natsConnection_ConnectTo(&connection_, url.c_str()), "connect");
    check(natsConnection_JetStream(&js_, connection_, nullptr), "JetStream context");
}

// Handles go in the reverse order of their making, since the bucket was opened from the context
// and the context from the connection. kv_ is still null if no call needed the bucket.
StoreClient::~StoreClient() {
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
}

void StoreClient::create_bucket(bool allow_direct) {
    // The conventions of a key-value stream; direct get is the one setting that varies.
    const char* subjects[] = {"$KV.sessions.>"};
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    // The KV_ prefix and the $KV. subject are how nats.c finds a bucket: js_KeyValue() with
    // "sessions" in bucket() looks for this very stream.
    config.Name = "KV_sessions";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    // One message per subject means that a key holds its latest value or marker and no history.
    config.MaxMsgsPerSubject = 1;
    config.Discard = js_DiscardNew;
    config.DenyDelete = true;
    // A purge is published as a rollup, which the server refuses on a stream that does not allow
    // it.
    config.AllowRollup = true;
    config.AllowDirect = allow_direct;
    config.Storage = js_FileStorage;
    // In nanoseconds: 120 seconds, or two minutes.
    config.Duplicates = 120'000'000'000;
    jsStreamInfo* info = nullptr;
    check(js_AddStream(&info, js_, &config, nullptr, nullptr), "add stream");
    jsStreamInfo_Destroy(info);
}

std::optional<StreamFacts> StoreClient::stream(const std::string& name) {
    jsStreamInfo* info = nullptr;
    const natsStatus status = js_GetStreamInfo(&info, js_, name.c_str(), nullptr, nullptr);
    // A missing stream is an answer here, so it is sorted out before check() would throw on it.
    if (status == NATS_NOT_FOUND) return std::nullopt;
    check(status, "stream info");
    StreamFacts facts;
    facts.allow_direct = info->Config->AllowDirect;
    facts.deny_delete = info->Config->DenyDelete;
    facts.allow_rollup = info->Config->AllowRollup;
    facts.discard_new = info->Config->Discard == js_DiscardNew;
    facts.file_storage = info->Config->Storage == js_FileStorage;
    facts.max_msgs_per_subject = info->Config->MaxMsgsPerSubject;
    facts.last_sequence = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    return facts;
}

void StoreClient::delete_stream(const std::string& name) {
    // The cached handle belongs to the stream about to go; dropping it makes the next bucket()
    // open whatever stream exists then.
    if (kv_ != nullptr) {
        kvStore_Destroy(kv_);
        kv_ = nullptr;
    }
    check(js_DeleteStream(js_, name.c_str(), nullptr, nullptr), "delete stream");
}

kvStore* StoreClient::bucket() {
    if (kv_ == nullptr) check(js_KeyValue(&kv_, js_, "sessions"), "open bucket");
    return kv_;
}

std::uint64_t StoreClient::put(const std::string& key, const std::string& value) {
    std::uint64_t revision = 0;
    check(kvStore_Put(&revision, bucket(), key.c_str(), value.data(), static_cast<int>(value.size())), "put");
    return revision;
}

void StoreClient::erase(const std::string& key) { check(kvStore_Delete(bucket(), key.c_str()), "delete"); }

void StoreClient::purge(const std::string& key) { check(kvStore_Purge(bucket(), key.c_str(), nullptr), "purge"); }

std::optional<StoredValue> StoreClient::get(const std::string& key) {
    kvEntry* entry = nullptr;
    const natsStatus status = kvStore_Get(&entry, bucket(), key.c_str());
    if (status == NATS_NOT_FOUND) return std::nullopt;
    check(status, "get");
    // The length is passed along because a value may hold zero bytes, and the copy is made before
    // the entry is destroyed.
    StoredValue stored{std::string(static_cast<const char*>(kvEntry_Value(entry)),
                                   static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                       kvEntry_Revision(entry)};
    kvEntry_Destroy(entry);
    return stored;
}

// Tries 500 times with 10 ms between, which makes the 5 seconds. A key that is absent, deleted or
// purged also ends the wait at once, with nullopt.
std::optional<StoredValue> StoreClient::changed_from(const std::string& key, std::uint64_t before) {
    for (int i = 0; i < 500; ++i) {
        auto now = get(key);
        if (!now || now->revision != before) return now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return get(key);
}

}  // namespace vellgard::test
