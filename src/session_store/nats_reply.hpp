#pragma once
// Reading the server's replies to the bucket requests: plain functions over the parts of a
// reply message, so they run without a server.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session_store/session_bucket.hpp"

namespace vellgard::nats_reply {

// The parts of a reply message that the readers look at; absent headers are nullopt.
struct ReplyParts {
    std::optional<std::string_view> status;       // code of the status line ("404", "503", ...)
    std::string_view description;                 // text of the status line
    std::optional<std::string_view> sequence;     // "Nats-Sequence"
    std::optional<std::string_view> operation;    // "KV-Operation"
    std::string_view data;
};

// Reply to a direct get of the last message on the key's subject.
LookupResult lookup_from_direct_get(std::string_view key, const ReplyParts& reply);

// Reply to the stream's get-message request ({"last_by_subj": ...}): JSON with base64 parts.
LookupResult lookup_from_stream_get(std::string_view key, const ReplyParts& reply);

// Reply to a publish into the stream: the acknowledgement or the server's error.
UpdateResult update_from_pub_ack(const ReplyParts& reply);

// "DEL" and "PURGE" mark removals; anything else (or nothing) is a put.
Operation operation_from_header(std::optional<std::string_view> value);

// The entry a message on a key's subject holds: with its KV-Operation header `operation`, a put of
// `data`, or a removal marker without a value.
Entry entry_from_message(std::string_view key, std::uint64_t revision, std::optional<std::string_view> operation,
                         std::string_view data);

// A header's value in a raw header block ("NATS/1.0\r\nName: value\r\n\r\n"); names match
// without regard to case, the first occurrence counts.
std::optional<std::string_view> find_header(std::string_view block, std::string_view name);

// Standard base64 with padding; nullopt when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

// A revision written in decimal (no sign, no spaces, fits 64 bits).
std::optional<std::uint64_t> parse_revision(std::string_view text);

}  // namespace vellgard::nats_reply
