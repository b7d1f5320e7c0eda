/*
 * Collects from a nats.c message the status, headers and data that the reply readers need, copying
 * none of the text.
 */
#include "session_store/reply_message.hpp"

#include "nats/kv_requests.hpp"

namespace vellgard::nats_reply {

ReplyParts reply_parts(natsMsg* msg) {
    ReplyParts parts;
    const kv::StatusLine status = kv::status_line(msg);
    parts.status = status.code;
    parts.description = status.description;
    parts.sequence = kv::header(msg, "Nats-Sequence");
    parts.operation = kv::header(msg, "KV-Operation");
    parts.data = kv::data(msg);
    return parts;
}

}  // namespace vellgard::nats_reply
