#pragma once
// Why a request on the shared connection got no reply.
namespace vellgard {

enum class RequestFailure {
    None,              // the reply came
    TimedOut,          // none within the connection's time-out
    ConnectionClosed,  // the connection went first
    ConnectionLost,    // the connection was lost (its replies with it) or stayed away too long
    PublishFailed,     // the request never left
    StoreSilent,       // a lookup while nothing has answered for the silence window
    TooLong,           // not sent: its protocol line is over the server's limit (nats/control_line.hpp)
};

}  // namespace vellgard
