#pragma once
// Why a request on the shared connection got no reply.
namespace vellgard {

enum class RequestFailure {
    None,              // the reply came
    TimedOut,          // none within the connection's time-out
    ConnectionClosed,  // the connection went first
    ConnectionLost,    // sent before the connection was lost: the reply, if any, went with it
    PublishFailed,     // the request never left
};

}  // namespace vellgard
