/*
 * Runs the io_context on a fixed set of threads and ends the process when one of them fails. The
 * work guard keeps run() from returning while there is nothing to do, until the destructor
 * releases it.
 */
#include "main/workers.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "logger/logger.hpp"

namespace vellgard {

void fatal(const std::string& message) {
    logging::flush_output();
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    // Skips destructors and exit handlers, so no serving thread is joined, and stdio is not
    // flushed for us.
    std::_Exit(101);
}

Workers::Workers(boost::asio::io_context& io, unsigned count) : io_(io), guard_(io.get_executor()) {
    try {
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { serve(); });
    } catch (const std::exception& e) {
        fatal(std::string("Failed building the Runtime: ") + e.what());
    }
}

Workers::~Workers() {
    guard_.reset();
    // Must come before the joins, which would otherwise wait for pending work.
    io_.stop();
    for (auto& thread : threads_) thread.join();
}

void Workers::serve() {
    try {
        io_.run();
        return;
    } catch (const std::exception& e) {
        logging::error(std::string("request task failed: ") + e.what());
    } catch (...) {
        logging::error("request task failed");
    }
    fatal("a serving thread cannot go on");
}

}  // namespace vellgard
