#pragma once
// The subjects and requests of a JetStream key-value bucket, and the parts of a reply message
// that its readers look at: written once for the service and the operator's tool.
#include <optional>
#include <string>
#include <string_view>

#include <nats/nats.h>

namespace vellgard::kv {

// The header of a conditional write: the key's latest revision must be this one (0: none).
inline constexpr const char* kExpectedLastSubjectSequence = "Nats-Expected-Last-Subject-Sequence";

// "KV_<bucket>": the bucket's stream.
std::string stream_name(std::string_view bucket);
// "$KV.<bucket>.<key>": where the key's entries are published.
std::string key_subject(std::string_view bucket, std::string_view key);
// "$JS.API.DIRECT.GET.KV_<bucket>.$KV.<bucket>.<key>": a direct get of the key's last message,
// named in the subject itself (empty payload).
std::string direct_get_subject(std::string_view bucket, std::string_view key);
// "$JS.API.STREAM.MSG.GET.KV_<bucket>" with the payload of last_by_subject_request: the stream
// leader's get-message API.
std::string stream_get_subject(std::string_view bucket);
// {"last_by_subj":"$KV.<bucket>.<key>"}
std::string last_by_subject_request(std::string_view bucket, std::string_view key);

// A header of a received message, or nothing.
std::optional<std::string_view> header(natsMsg* msg, const char* name);
// The message's payload.
std::string_view data(natsMsg* msg);

// The status line of a reply, which nats.c keeps as the headers "Status" (the code: "404",
// "503", ...) and "Description" (its text); no code when the reply has no status line.
struct StatusLine {
    std::optional<std::string_view> code;
    std::string_view description;
};
StatusLine status_line(natsMsg* msg);

}  // namespace vellgard::kv
