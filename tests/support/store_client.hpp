#pragma once
// Blocking nats.c calls that arrange and inspect the bucket around the code under test.
#include <cstdint>
#include <optional>
#include <string>

#include <nats/nats.h>

namespace vellgard::test {

struct StreamFacts {
    bool allow_direct = false;
    bool deny_delete = false;
    bool allow_rollup = false;
    bool discard_new = false;
    bool file_storage = false;
    std::int64_t max_msgs_per_subject = 0;
    std::uint64_t last_sequence = 0;
};

struct StoredValue {
    std::string value;
    std::uint64_t revision = 0;
};

class StoreClient {
public:
    explicit StoreClient(const std::string& url);  // throws std::runtime_error when it cannot connect
    ~StoreClient();
    StoreClient(const StoreClient&) = delete;
    StoreClient& operator=(const StoreClient&) = delete;

    // The "sessions" bucket as a key-value stream, with or without direct get.
    void create_bucket(bool allow_direct);
    // nullopt when the stream does not exist.
    std::optional<StreamFacts> stream(const std::string& name);
    void delete_stream(const std::string& name);

    std::uint64_t put(const std::string& key, const std::string& value);
    void erase(const std::string& key);  // delete marker
    void purge(const std::string& key);  // purge marker
    // The live value; nullopt when absent, deleted or purged.
    std::optional<StoredValue> get(const std::string& key);
    // The live value once its revision differs from `before` (refreshes land in the background),
    // waiting at most about 5 seconds; then the value as it is.
    std::optional<StoredValue> changed_from(const std::string& key, std::uint64_t before);

    natsConnection* connection() const { return connection_; }

private:
    kvStore* bucket();

    natsConnection* connection_ = nullptr;
    jsCtx* js_ = nullptr;
    kvStore* kv_ = nullptr;
};

}  // namespace vellgard::test
