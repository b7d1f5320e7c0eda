#pragma once
// The threads that run the io_context, and the end of a process that cannot go on.
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vellgard {

// Ends the process with status 101 (the service manager starts it again): the queued log lines
// are written first, then `message` on standard error.
[[noreturn]] void fatal(const std::string& message);

// The serving threads: NATS traffic from the connect on, HTTP once listening. A handler that
// throws leaves the object it ran in whatever state it had, so an exception that escapes one is
// logged ("request task failed: ...") and ends the process through fatal(), as the accept loop's
// fatal path does. (A route's own exceptions never get here: the connection answers them.)
class Workers {
public:
    // A thread that cannot be made ends the process through fatal().
    Workers(boost::asio::io_context& io, unsigned count);
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // A failed start-up ends here: nothing runs on the io_context afterwards.
    ~Workers();

private:
    void serve();

    boost::asio::io_context& io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace vellgard
