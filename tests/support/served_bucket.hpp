#pragma once
// What the tests of the request path stand on: a nats-server with the "sessions" bucket, two
// threads running an io_context, and the service's bucket over one connection to the server.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "nats_server.hpp"
#include "session_store/session_bucket.hpp"
#include "store_client.hpp"

namespace vellgard::test {

class ServedBucket {
public:
    ServedBucket() = default;
    ~ServedBucket() { stop(); }
    ServedBucket(const ServedBucket&) = delete;
    ServedBucket& operator=(const ServedBucket&) = delete;

    // Starts the server, makes the bucket (with direct get), starts the threads and acquires the
    // bucket; the failure of the first step that fails otherwise.
    ::testing::AssertionResult start();
    // Lets go of the bucket and lets the threads end once the work under way is done (the
    // connection's with its last holder), and waits for them (again: nothing).
    void stop();

    NatsServer server;
    std::unique_ptr<StoreClient> store;
    boost::asio::io_context io;
    std::optional<SessionBucket> bucket;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io.get_executor()};
    std::vector<std::thread> threads_;
};

}  // namespace vellgard::test
