/*
 * Creates the sessions bucket, brings an existing one to the settings asked for, and describes it
 * to the operator. init_bucket creates the bucket only when the lookup answers not found, then
 * passes new and old buckets alike through update_bucket, and last waits for the replicas if a
 * count was given. print_info reads the same stream state and derives the read path from it.
 * Functions that fetch a jsStreamInfo own it and must destroy it after the last use of anything it
 * points to.
 */
#include "bucket_admin.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session_store/read_path.hpp"

namespace vellgard::tool {
namespace {

// Requests give ages in seconds, while the stream configuration holds nanoseconds.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr auto kReplicaWait = std::chrono::seconds(60);

// Zero or less means no limit. Parts of a second are cut off: 90,500,000,000 ns gives "90s".
std::string age_text(std::int64_t nanos) {
    return nanos <= 0 ? "none" : std::to_string(nanos / kNanosPerSecond) + "s";
}

// A count below 1 is taken as a single copy, so asking for 1 replica on such a stream is not seen
// as a change.
int replica_count(const jsStreamConfig& config) { return config.Replicas < 1 ? 1 : static_cast<int>(config.Replicas); }

// A history of 1 keeps just the latest entry per key. Values not asked for fall back to one
// replica and no age limit. Direct access is left to update_bucket, which runs next.
void create_bucket(ToolNats& nats, const InitRequest& request) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = kBucket;
    config.History = 1;
    config.StorageType = js_FileStorage;
    config.Replicas = request.replicas.value_or(1);
    config.TTL = request.max_age_s.value_or(0) * kNanosPerSecond;  // nats.c 3.4 passes it on as the stream's MaxAge
    kvStore* kv = nullptr;
    nats.check(js_CreateKeyValue(&kv, nats.js(), &config), "cannot create bucket sessions");
    kvStore_Destroy(kv);
}

// True once the stream has `replicas` copies and every follower is current.
bool replicas_current(ToolNats& nats, int replicas) {
    jsStreamInfo* info = nats.stream_info();
    bool current = true;
    if (info->Cluster != nullptr) {
        // The replica list leaves out the leader, so 3 copies show as 2 followers. Without a
        // leader the answer is no, and the caller asks again.
        current = info->Cluster->Leader != nullptr && info->Cluster->ReplicasLen == replicas - 1;
        for (int i = 0; current && i < info->Cluster->ReplicasLen; ++i) current = info->Cluster->Replicas[i]->Current;
    } else {
        current = replicas == 1;
    }
    jsStreamInfo_Destroy(info);
    return current;
}

// Asks again every 100 ms, with a steady clock so that a change of the system time cannot move the
// deadline. Giving up does not undo the new replica count.
void wait_for_replicas(ToolNats& nats, int replicas) {
    const auto deadline = std::chrono::steady_clock::now() + kReplicaWait;
    while (!replicas_current(nats, replicas)) {
        if (std::chrono::steady_clock::now() > deadline) {
            throw Failure{"the bucket's " + std::to_string(replicas) + " replicas are not current after " +
                          std::to_string(kReplicaWait.count()) + " s (see: vellgard-session info)"};
        }
        nats_Sleep(100);
    }
}

// Compares the stream with what was asked and updates it in place; the changes made.
std::vector<std::string> update_bucket(ToolNats& nats, const InitRequest& request) {
    jsStreamInfo* info = nats.stream_info();
    // A shallow copy: its pointers still lead into info, which must therefore live until
    // js_UpdateStream has returned. Settings that are not changed below go back to the server as
    // they came.
    jsStreamConfig config = *info->Config;
    std::vector<std::string> changes;
    if (request.replicas && *request.replicas != replica_count(config)) {
        changes.push_back("replicas " + std::to_string(replica_count(config)) + " -> " + std::to_string(*request.replicas));
        config.Replicas = *request.replicas;
        // A server outside a cluster keeps one copy whatever the stream's configuration says.
        if (*request.replicas > 1 && info->Cluster == nullptr) {
            jsStreamInfo_Destroy(info);
            throw Failure{"cannot change the bucket (" + changes.back() + "): the NATS server is not in a cluster"};
        }
    }
    if (request.max_age_s && *request.max_age_s * kNanosPerSecond != config.MaxAge) {
        const std::int64_t max_age = *request.max_age_s * kNanosPerSecond;
        changes.push_back("max_age " + age_text(config.MaxAge) + " -> " + age_text(max_age));
        config.MaxAge = max_age;
        // The server refuses a duplicate window longer than the age limit.
        if (max_age > 0 && config.Duplicates > max_age) config.Duplicates = max_age;
    }
    // Lookups read the latest entry by direct get, which the stream must allow.
    if (!config.AllowDirect) {
        changes.emplace_back("allow_direct false -> true");
        config.AllowDirect = true;
    }
    natsStatus s = NATS_OK;
    // Nothing is sent when nothing differs, so init can be repeated without touching the stream.
    if (!changes.empty()) {
        jsStreamInfo* updated = nullptr;
        jsErrCode js_error = static_cast<jsErrCode>(0);
        s = js_UpdateStream(&updated, nats.js(), &config, nullptr, &js_error);
        jsStreamInfo_Destroy(updated);
    }
    jsStreamInfo_Destroy(info);
    // Checked after info is released, since fail would otherwise skip the release. All changes
    // went in one request, so the message names them all.
    if (s != NATS_OK) {
        std::string what;
        for (const auto& change : changes) what += (what.empty() ? "" : ", ") + change;
        nats.fail(s, "cannot change the bucket (" + what + ")");
    }
    return changes;
}

}  // namespace

void init_bucket(ToolNats& nats, const InitRequest& request) {
    kvStore* kv = nullptr;
    const natsStatus s = js_KeyValue(&kv, nats.js(), kBucket);
    // Only this status leads to creation; other errors, such as a lost connection, are reported as
    // failures.
    if (s == NATS_NOT_FOUND) {
        create_bucket(nats, request);
    } else {
        nats.check(s, "cannot open bucket sessions");
        kvStore_Destroy(kv);
    }
    // Flushed at once, so the operator sees the accepted changes before a wait that can last 60
    // seconds.
    for (const auto& change : update_bucket(nats, request)) std::cout << change << '\n' << std::flush;
    // Waits even if the count was already right, so running init again after a timeout takes up
    // the wait.
    if (request.replicas) wait_for_replicas(nats, *request.replicas);
    std::cout << "bucket sessions ready\n";
}

// What the service makes of the bucket when it starts: the read path follows from the replica
// count and direct access (choose_read_path), so this shows the operator which one it takes.
void print_info(ToolNats& nats, bool json) {
    nats.bucket();
    jsStreamInfo* info = nats.stream_info();
    const int replicas = replica_count(*info->Config);
    const bool allow_direct = info->Config->AllowDirect;
    const std::int64_t max_age = info->Config->MaxAge;
    // The name points into info, which is why info is destroyed only after printing. An empty name
    // counts as no leader.
    const char* leader = info->Cluster != nullptr && info->Cluster->Leader != nullptr && *info->Cluster->Leader != '\0'
                             ? info->Cluster->Leader
                             : nullptr;
    const std::string_view read_path = read_path_name(choose_read_path(replicas, allow_direct));
    if (json) {
        nlohmann::json out = {{"bucket", kBucket},
                              {"replicas", replicas},
                              {"allow_direct", allow_direct},
                              {"stream_leader", leader != nullptr ? nlohmann::json(leader) : nlohmann::json()},
                              {"read_path", std::string(read_path)},
                              {"max_age_seconds", max_age / kNanosPerSecond}};
        std::cout << out.dump() << '\n';
    } else {
        std::cout << "bucket " << kBucket << '\n'
                  << "replicas " << replicas << '\n'
                  << "allow_direct " << (allow_direct ? "true" : "false") << '\n'
                  << "stream_leader " << (leader != nullptr ? leader : "-") << '\n'
                  << "read_path " << read_path << '\n';
        if (max_age > 0) std::cout << "max_age " << age_text(max_age) << '\n';
    }
    jsStreamInfo_Destroy(info);
}

}  // namespace vellgard::tool
