/*
 * Builds the subjects and payloads for reading and writing bucket entries, and reads a reply's
 * headers, payload and status without copying. The builders are plain concatenation and leave
 * bucket and key unchecked. The readers return views into the message, so a view must not outlive
 * its natsMsg; status_line goes through header and its result is bound in the same way.
 */
#include "nats/kv_requests.hpp"

namespace vellgard::kv {

std::string stream_name(std::string_view bucket) { return std::string("KV_").append(bucket); }

std::string key_subject(std::string_view bucket, std::string_view key) {
    std::string subject;
    subject.reserve(5 + bucket.size() + key.size());
    subject.append("$KV.").append(bucket).append(".").append(key);
    return subject;
}

std::string direct_get_subject(std::string_view bucket, std::string_view key) {
    std::string subject;
    // 28 is the fixed text: 22 characters up to "KV_", 5 for ".$KV." and the last dot.
    subject.reserve(28 + 2 * bucket.size() + key.size());
    subject.append("$JS.API.DIRECT.GET.KV_").append(bucket).append(".$KV.").append(bucket).append(".").append(key);
    return subject;
}

std::string stream_get_subject(std::string_view bucket) {
    return std::string("$JS.API.STREAM.MSG.GET.KV_").append(bucket);
}

std::string last_by_subject_request(std::string_view bucket, std::string_view key) {
    std::string payload;
    payload.reserve(24 + bucket.size() + key.size());
    payload.append(R"({"last_by_subj":"$KV.)").append(bucket).append(".").append(key).append("\"}");
    return payload;
}

std::optional<std::string_view> header(natsMsg* msg, const char* name) {
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, name, &value) != NATS_OK || value == nullptr) return std::nullopt;
    return std::string_view(value);
}

std::string_view data(natsMsg* msg) {
    const char* bytes = natsMsg_GetData(msg);
    if (bytes == nullptr) return {};
    return std::string_view(bytes, static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
}

StatusLine status_line(natsMsg* msg) {
    StatusLine line;
    line.code = header(msg, "Status");
    // Description counts only beside a Status, so description stays empty whenever code is.
    if (line.code) line.description = header(msg, "Description").value_or("");
    return line;
}

}  // namespace vellgard::kv
