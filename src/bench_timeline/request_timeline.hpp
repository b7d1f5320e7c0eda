#pragma once
// Builds configured with VELLGARD_BENCHMARKS only (VELLGARD_BENCH_HOOKS): with
// VELLGARD_BENCH_TIMELINE=FILE in the environment, the service notes when each accepted request
// passes each step from its last byte read to its answer written, and writes one line per request
// to FILE as it ends (bench/timeline_split.py makes the split of it). Without the variable, every
// call here returns at once. Other builds have none of this.
#include <cstdint>

namespace vellgard::timeline {

// The steps, in the order a request passes them.
enum Step : unsigned {
    PriorReturned,  // the serving thread's epoll_wait before the one that saw the request returned
    PollEntered,    // the epoll_wait that saw the request's bytes was entered
    PollReturned,   // and returned
    Read,           // the request parsed on the serving thread, handed to the route
    Published,      // its lookup given to nats.c
    Sent,           // the first write to the NATS socket after that (the lookup left)
    ReplySeen,      // the epoll_wait return before the read of the NATS socket that took the reply
    ReplyRead,      // the serving thread began the read of the NATS socket that took the reply
    ReplyArrived,   // nats.c's delivery thread handed the reply on
    Answered,       // the answer given to the connection, on the serving thread
    AnswerSent,     // the answer's first send to the socket returned (asio tries it at once)
    Written,        // the write's completion ran on the serving thread
    kSteps
};

bool on();

// The serving thread's last waits in epoll_wait, taken when a request's first bytes are read.
struct PollMark {
    std::int64_t prior_returned = 0, entered = 0, returned = 0;
};
PollMark poll_mark();

// On a serving thread, in HttpConnection: a request read; 0 when the timeline is off.
std::uint32_t request_read(const PollMark& seen);
// Binds the lookup published now on this thread to the request being handled on it.
void lookup_published(std::uint64_t token);
void request_done();  // the route has taken the request (the lookup, if any, is bound)
void nats_written();
void nats_read_begins();
void reply_arrived(std::uint64_t token);
void answered(std::uint32_t request);
void answer_sent(std::uint32_t request);
void written(std::uint32_t request);

}  // namespace vellgard::timeline
