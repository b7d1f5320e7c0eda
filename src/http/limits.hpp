#pragma once
// The bounds of both listeners, set here and nowhere else: what a client can make a connection
// hold, and for how long.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vellgard {

// Request header sections up to this size are read; larger ones are answered 431.
inline constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// Bodies are not used; a larger one is answered 400.
inline constexpr std::uint64_t kBodyLimit = 64 * 1024;
// The most a connection's read buffer holds: a whole header section and some bytes beyond
// it. A chunk line or trailer section that does not fit is answered 400.
inline constexpr std::size_t kReadBufferLimit = kHeaderLimit + 8 * 1024;
// Descriptors kept free of client connections (of both listeners), for the NATS connection
// (two per connection while it reconnects) and whatever else the process opens.
inline constexpr std::size_t kDescriptorReserve = 64;

// While a listener winds down, a connection accepted just before that has not yet sent its first
// request has this long to send it.
inline constexpr std::chrono::steady_clock::duration kFirstRequestWhileWindingDown = std::chrono::seconds(1);

struct HttpLimits {
    std::uint32_t header_limit = kHeaderLimit;
    std::uint64_t body_limit = kBodyLimit;
    std::size_t read_buffer_limit = kReadBufferLimit;
    // A request's header section must be complete this long after its first byte, its body
    // this long after the header section, and an answer written within as long again.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    // A connection with no request begun is closed after this long.
    std::chrono::steady_clock::duration idle_timeout = std::chrono::minutes(5);
    // A request its route has not answered this long after it was read is answered with the
    // route's failure answer: twice the session store's 5-second time-out.
    std::chrono::steady_clock::duration pending_timeout = std::chrono::seconds(10);
    // After an answer to a bad request, what the client still sends is read and dropped for at
    // most this long, so that it reads the answer rather than a reset.
    std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(1);
};

// The forward-auth listener: proxies send large Cookie headers and keep connections open.
inline constexpr HttpLimits kAuthListenerLimits{};

// The metrics listener: scrapers send a few hundred bytes of headers and no body.
inline constexpr HttpLimits kMetricsListenerLimits{
    .header_limit = 8 * 1024,
    .body_limit = 0,
    .read_buffer_limit = 16 * 1024,
    .request_timeout = std::chrono::seconds(30),
    .idle_timeout = std::chrono::seconds(30),
    .pending_timeout = std::chrono::seconds(30),
};

}  // namespace vellgard
