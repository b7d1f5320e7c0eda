#pragma once
// The "sessions" bucket on the NATS server: acquire, and the two asynchronous operations of the
// request path (latest entry, conditional update), over the process's one connection
// (nats/connection.hpp); completions are posted to the executor the caller names.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/startup_error.hpp"
#include "session_store/read_path.hpp"
#include "session_store/store_failure.hpp"
#include "session_store/store_health.hpp"

namespace vellgard {

enum class Operation { Put, Delete, Purge };

struct Entry {
    std::string key;
    std::string value;
    std::uint64_t revision = 0;
    Operation operation = Operation::Put;
};

struct LookupResult {
    enum class Status { Found, NotFound, Failed };
    Status status = Status::Failed;
    Entry entry;        // when Found
    std::string error;  // when Failed: the text for the log, the server's own where it gave one
    StoreFailure failure = StoreFailure::None;
    std::int64_t api_code = 0;  // JetStream's error code, with ApiError
};

struct UpdateResult {
    bool ok = false;
    std::uint64_t revision = 0;  // the new revision when ok
    std::string error;           // when not ok: the text for the log
    StoreFailure failure = StoreFailure::None;
    std::int64_t api_code = 0;  // JetStream's error code, with ApiError and Conflict
};

class NatsConnection;  // one per process (nats/connection.hpp)

// The key the readiness probe looks up: session ids are base64url, and hold no dot.
inline constexpr std::string_view kReadinessProbeKey = "vellgard.readiness-probe";

// Handle of an existing bucket; cheap to copy, thread-safe, all copies share the connection.
class SessionBucket {
public:
    using LookupDone = std::function<void(LookupResult)>;
    using UpdateDone = std::function<void(UpdateResult)>;

    // Asks the server for the bucket's stream; never creates it. Its replica count and whether it
    // allows direct access choose the read path (see choose_read_path) for the handle's life;
    // `direct_whenever_allowed` is for benchmarks only.
    static std::variant<SessionBucket, StartupError> acquire(std::shared_ptr<NatsConnection> connection,
                                                             std::string_view bucket,
                                                             bool direct_whenever_allowed = false);

    // The key's latest entry (delete and purge markers included). Never blocks: `done` runs once,
    // posted to `executor`, within the connection's request time-out (a request without answer
    // fails; while the store is silent, see nats/store_silence.hpp, it fails at once), or with
    // "connection closed" when the last handle of the connection goes first; the executor must
    // stay usable until then. An invalid key fails without a request, and so does every lookup
    // while the connection has been lost for longer than kOutageGrace (nats/connection_events.hpp):
    // a shorter loss is waited for. The reply is read (and
    // its value copied) on the executor too: nats.c's delivery thread only hands it on.
    void get_latest(std::string_view key, const boost::asio::any_io_executor& executor, LookupDone done) const;

    // Stores `value` only while the key's latest revision is `expected_revision` (0: no entry at
    // all); completes like get_latest. A time-out does not tell whether the server stored it.
    void update(std::string_view key, std::string_view value, std::uint64_t expected_revision,
                const boost::asio::any_io_executor& executor, UpdateDone done) const;

    // One lookup at a time of a key no session has (`kReadinessProbeKey`), whose verdict goes to
    // health() like any other, while lookups are failing or none had a verdict lately: for the
    // readiness check of an instance that gets few or no requests.
    void probe(const boost::asio::any_io_executor& executor) const;

    const std::string& name() const { return name_; }
    const std::shared_ptr<NatsConnection>& connection() const { return connection_; }
    // How lookups read: the server's direct get, or the stream's get-message API (its leader).
    ReadPath read_path() const { return read_path_; }
    bool direct_get() const { return read_path_ == ReadPath::Direct; }
    // Whether lookups are failing, as their completions tell (shared by every copy).
    const std::shared_ptr<StoreHealth>& health() const { return health_; }

private:
    SessionBucket(std::shared_ptr<NatsConnection> connection, std::string name, ReadPath read_path,
                  std::shared_ptr<StoreHealth> health);
    // get_latest's one request.
    void look_up(std::string_view key, const boost::asio::any_io_executor& executor, LookupDone done) const;

    std::shared_ptr<NatsConnection> connection_;
    std::string name_;
    ReadPath read_path_ = ReadPath::Leader;
    std::shared_ptr<StoreHealth> health_;
};

}  // namespace vellgard
