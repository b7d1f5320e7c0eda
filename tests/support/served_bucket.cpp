/*
 * Builds the fixture in dependency order: server, stream, io threads, connection, then the bucket
 * acquired over it. stop() undoes the client side only; the server runs on until its own member is
 * stopped or destroyed.
 */
#include "served_bucket.hpp"

#include <variant>

#include "nats/connection.hpp"

namespace vellgard::test {

::testing::AssertionResult ServedBucket::start() {
    if (!server.start()) return ::testing::AssertionFailure() << "nats-server did not start: " << server.log();
    store = std::make_unique<StoreClient>(server.url());
    store->create_bucket(true);
    // The work guard keeps run() from returning while the io_context has nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    auto connection = connect_nats(server.url(), io);
    if (!std::holds_alternative<std::shared_ptr<NatsConnection>>(connection))
        return ::testing::AssertionFailure() << "cannot connect to " << server.url();
    auto acquired = SessionBucket::acquire(std::get<std::shared_ptr<NatsConnection>>(connection), "sessions");
    if (!std::holds_alternative<SessionBucket>(acquired))
        return ::testing::AssertionFailure() << "cannot acquire the bucket";
    bucket.emplace(std::get<SessionBucket>(std::move(acquired)));
    return ::testing::AssertionSuccess();
}

void ServedBucket::stop() {
    bucket.reset();  // the connection's socket work ends with its last holder
    // With the guard gone, run() returns once no work is left; before that the joins below would
    // wait forever.
    guard_.reset();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace vellgard::test
