#pragma once
// The parts of a reply message that the bucket's readers look at, taken from nats.c's message
// (the service's bucket and the operator's tool read replies alike).
#include <nats/nats.h>

#include "session_store/nats_reply.hpp"

namespace vellgard::nats_reply {

// Views into `msg`: valid while it lives.
ReplyParts reply_parts(natsMsg* msg);

}  // namespace vellgard::nats_reply
