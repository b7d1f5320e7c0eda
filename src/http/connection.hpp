#pragma once
// One client connection of a listener: reads requests, hands them to the listener's route,
// answers 404, 405, 400 and 431 itself, and writes every answer on the connection's strand.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>

#ifdef VELLGARD_BENCH_HOOKS
#include "bench_timeline/request_timeline.hpp"
#endif
#include <boost/optional/optional.hpp>

#include "http/limits.hpp"
#include "http/reclaim_queue.hpp"
#include "http/request_memory.hpp"
#include "http/response.hpp"
#include "http/route.hpp"

namespace vellgard {

class ConnectionCap;
class HttpListener;

// A request body is not used: its bytes are dropped as they are read, so that they hold no
// memory (the parser still bounds it by the body limit).
struct DroppedBody {
    struct value_type {};
    class reader {
    public:
        template <bool IsRequest, class Fields>
        reader(boost::beast::http::header<IsRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, boost::beast::error_code& ec) {
            ec = {};
            return boost::asio::buffer_size(buffers);
        }
        void finish(boost::beast::error_code& ec) { ec = {}; }
    };
};

class HttpConnection final : public std::enable_shared_from_this<HttpConnection>, public RequestMemory::Holder {
public:
    HttpConnection(boost::asio::generic::stream_protocol::socket&& socket, std::shared_ptr<HttpListener> listener);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    void start();
    // The listener winds down: see HttpListener::wind_down. Any thread.
    void wind_down();

    // For HttpReply.
    const boost::asio::any_io_executor& executor() const { return executor_; }
    bool answered(std::uint32_t request) const { return request != request_; }
    Delivery take(std::uint32_t request, HttpResponse&& response);

    // For the listener making room at the cap, from any thread (see the table at reclaim() in
    // connection.cpp). Closes the connection if it is idle, or if the request that began at
    // `began` is still being read; tells `done` whether it did.
    void reclaim(std::function<void(bool)> done);
    void reclaim_unfinished(std::chrono::steady_clock::time_point began, std::function<void(bool)> done);

    // For the request memory budget, from any thread.
    void memory_given_back() override;
    void give_up_memory() override;

private:
    friend class ConnectionCap;

    using SteadyClock = std::chrono::steady_clock;

    // Waiting: no request begun. Reading: a request's head or body is being read (or, between two
    // reads, its buffer waits for memory to grow). Pending: the route has the request. Writing:
    // an answer is being written. Draining: after an answer to a bad request, what the client
    // still sends is dropped until it closes.
    enum class Phase { Waiting, Reading, Pending, Writing, Draining, Closed };

    void wait_request();
    void read_raw();
    void on_raw_read(boost::system::error_code ec, std::size_t n);
    void begin_request();
    void read_header();
    void on_header(boost::system::error_code ec);
    void read_body();
    void grow_buffer();
    void end_reading();
    void release_memory();
    void on_read_error(boost::system::error_code ec);
    void on_request();
    void route_failed(SteadyClock::duration waited);
    void answer_self(unsigned status, bool allow);
    void answer_error(unsigned status);
    void write();
    void on_written(boost::system::error_code ec);
    void drain();
    void set_deadline(SteadyClock::duration within);
    void set_deadline_at(SteadyClock::time_point at);
    void set_reading_deadline();
    void note_winding_down();
    void start_timer();
    void on_timer(boost::system::error_code ec);
    void close();
    void settle_reclaim(std::function<void(bool)> done, std::size_t just_read);
    void wait_while_winding_down();

    boost::asio::generic::stream_protocol::socket socket_;
    const boost::asio::any_io_executor executor_;
    boost::asio::steady_timer timer_;
    const std::shared_ptr<HttpListener> listener_;
    const HttpLimits& limits_;
    const HttpRoute& route_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<DroppedBody>> parser_;
    HttpResponse response_;
    Framing framing_;
    std::string scratch_;  // the answer's text between its values
    Phase phase_ = Phase::Waiting;
    std::uint32_t request_ = 0;  // counts the requests handed to the route
    bool raw_reading_ = false;
    std::function<void(bool)> reclaim_done_;  // a reclaim waiting for the pending raw read to end
    bool used_ = false;  // a request has begun
    RequestMemory::Share memory_;  // what the read buffer holds beyond its allowance
    SteadyClock::time_point request_began_{};
#ifdef VELLGARD_BENCH_HOOKS
    timeline::PollMark seen_{};  // when the request's first bytes were seen ready
    std::uint32_t timed_ = 0;    // the request's record in the timeline
#endif
    ReclaimQueue<HttpConnection>::Place place_;  // among those that can make room at the cap
    std::size_t cap_index_ = SIZE_MAX;  // the place in the cap's list, under its lock
    bool client_gone_ = false;
    bool drain_after_write_ = false;
    SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
    // While the listener winds down: when a request not yet read must be complete.
    SteadyClock::time_point finish_by_ = SteadyClock::time_point::max();
    SteadyClock::time_point timer_at_ = SteadyClock::time_point::max();  // max: no wait running
};

}  // namespace vellgard
