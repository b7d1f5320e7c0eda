#pragma once
// The bounds of both listeners, set here and nowhere else: what a client can make a connection
// hold, and for how long.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellgard {

// Request header sections up to this size are read; larger ones are answered 431. A proxy
// passes a forward-auth request far smaller (nginx at most 4 x 8 KiB), browsers' Cookie headers
// of 10 to 12 KB included.
inline constexpr std::uint32_t kHeaderLimit = 32 * 1024;
// Bodies are not used (their bytes are dropped as they are read); a larger one is answered 400.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;
// The most a connection's read buffer holds: a whole header section and some bytes beyond
// it. A chunk line or trailer section that does not fit is answered 400.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 8 * 1024;
// What a connection's read buffer may hold without drawing on the request memory budget: a
// usual request fits.
inline constexpr std::size_t kBufferAllowance = 4 * 1024;
// The bytes that the read buffers of all client connections hold beyond their allowance, for
// requests not yet read to their end (and bytes pipelined behind them). Well inside the
// service unit's MemoryMax; with 16,320 connections at their allowance the buffers stay under
// 128 MiB.
inline constexpr std::size_t kRequestMemoryBudget = 64 * 1024 * 1024;
// Descriptors kept free of client connections (of both listeners), for the NATS connection
// (two per connection while it reconnects) and whatever else the process opens.
inline constexpr std::size_t kDescriptorReserve = 64;

// While a listener winds down, a connection accepted just before that has not yet sent its first
// request has this long to send it, and a request part-way read has this long to be complete.
inline constexpr std::chrono::steady_clock::duration kFirstRequestWhileWindingDown = std::chrono::seconds(1);

struct HttpLimits {
    std::uint32_t header_limit = kHeaderLimit;
    std::uint64_t body_limit = kBodyLimit;
    std::size_t read_buffer_limit = kReadBufferLimit;
    // Up to this, a connection's read buffer takes nothing from the request memory budget.
    std::size_t buffer_allowance = kBufferAllowance;
    // Connections of this listener open at once, within the cap that the listeners share; 0:
    // only that cap.
    std::size_t max_connections = 0;
    // A request's header section must be complete this long after its first byte, its body
    // this long after the header section, and an answer written within as long again.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    // A connection with no request begun is closed after this long,
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
    // and one that has not sent its first byte yet after this long (or the idle time-out when
    // that is shorter).
    std::chrono::steady_clock::duration first_byte_timeout = std::chrono::seconds(10);
    // A request its route has not answered this long after it was read is answered with the
    // route's failure answer: twice the session store's 5-second time-out.
    std::chrono::steady_clock::duration pending_timeout = std::chrono::seconds(10);
    // After an answer to a bad request, what the client still sends is read and dropped for at
    // most this long, so that it reads the answer rather than a reset.
    std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(1);
    // At the connection cap with no connection idle, a request still being read this long after
    // it began is closed to make room, the oldest first (a proxy sends a request in one go; one
    // that takes this long is a slow or stalled client).
    std::chrono::steady_clock::duration unfinished_at_cap = std::chrono::seconds(1);
};

// The forward-auth listener: proxies send large Cookie headers and keep connections open.
inline constexpr HttpLimits kAuthListenerLimits{};

// The metrics listener: scrapers send a few hundred bytes of headers and no body. Its few
// connections never draw on the request memory budget.
inline constexpr HttpLimits kMetricsListenerLimits{
    .header_limit = 8 * 1024,
    .body_limit = 0,
    .read_buffer_limit = 16 * 1024,
    .buffer_allowance = 16 * 1024,
    .max_connections = 64,
    .request_timeout = std::chrono::seconds(30),
    .idle_timeout = std::chrono::seconds(30),
    .pending_timeout = std::chrono::seconds(30),
};

}  // namespace vellgard
