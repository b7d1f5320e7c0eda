// The serving threads: an exception that escapes a handler ends the process with status 101,
// after the log line that names it.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "logger/logger.hpp"
#include "main/workers.hpp"

namespace vellgard {
namespace {

// In the child of a death test: the log on standard error (where the test reads it), two
// workers, and `handler` posted to them; waits for the end.
template <class Handler>
[[noreturn]] void serve_until_ended(Handler handler) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    logging::set_logger();
    logging::set_max_level(logging::Level::Info);
    boost::asio::io_context io;
    Workers workers(io, 2);
    boost::asio::post(io, handler);
    for (;;) ::pause();
}

TEST(WorkersDeathTest, AnExceptionEscapingAHandlerEndsTheProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_until_ended([] { throw std::runtime_error("the state is broken"); }),
                ::testing::ExitedWithCode(101), "request task failed: the state is broken(.|\n)*a serving thread cannot go on");
    EXPECT_EXIT(serve_until_ended([] { throw 42; }), ::testing::ExitedWithCode(101),
                "request task failed(.|\n)*a serving thread cannot go on");
}

TEST(Workers, RunHandlersUntilDestroyed) {
    boost::asio::io_context io;
    std::promise<void> ran;
    {
        Workers workers(io, 2);
        boost::asio::post(io, [&ran] { ran.set_value(); });
        EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace vellgard
