#pragma once
// nats.c's error texts as this program reports them.
#include <string>

#include <nats/nats.h>

namespace vellgard {

// The text of the last nats.c error on this thread (or of `status`), without its
// "(file.c:line): " prefix.
std::string nats_error_text(natsStatus status);

}  // namespace vellgard
