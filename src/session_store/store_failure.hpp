#pragma once
// Why a lookup or an update of the bucket failed: the caller decides on the reason, and logs the
// text that travels with it.
#include <cstdint>

namespace vellgard {

enum class StoreFailure {
    None,              // it did not fail
    InvalidKey,        // refused before any request
    TimedOut,          // no reply within the time-out (the write may have been stored)
    NoResponders,      // nobody serves the subject (no JetStream, or the stream is gone)
    Conflict,          // the key's latest revision was not the expected one (JetStream's 10071)
    ApiError,          // another JetStream API error; its code travels with it
    ServerStatus,      // a status line other than the ones above
    BadReply,          // a reply this client cannot read
    ConnectionClosed,  // the connection went before the reply
    ConnectionLost,    // the connection was lost (and is being restored) before the reply
    PublishFailed,     // the request never left
    ServerAway,        // the connection has been lost for too long: refused before any request
    StoreSilent,       // nothing has answered for the silence window (nats/store_silence.hpp)
};

// JetStream's error codes that the store tells apart.
inline constexpr std::int64_t kJsNoMessageFound = 10037;
inline constexpr std::int64_t kJsWrongLastSequence = 10071;

}  // namespace vellgard
