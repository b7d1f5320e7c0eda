// The readers of the server's replies: any bytes as a direct-get reply, a stream-get reply, a
// publish acknowledgement and a header block, and what every result must hold.
// The first byte chooses the status line (none, 404, 503, other); the rest is the payload, which
// also serves as the sequence and operation headers of a direct get.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "session_store/nats_reply.hpp"

namespace {

using vellgard::LookupResult;
using vellgard::StoreFailure;

void check_lookup(const LookupResult& result) {
    switch (result.status) {
        case LookupResult::Status::Found:
            FUZZ_CHECK(result.failure == StoreFailure::None);
            FUZZ_CHECK(result.entry.key == "k");
            FUZZ_CHECK(result.entry.operation == vellgard::Operation::Put || result.entry.value.empty());
            break;
        case LookupResult::Status::NotFound:
            FUZZ_CHECK(result.failure == StoreFailure::None);
            break;
        case LookupResult::Status::Failed:
            FUZZ_CHECK(result.failure != StoreFailure::None);
            FUZZ_CHECK(!result.error.empty());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view statuses[] = {"", "404", "503", "408"};
    const std::string_view status = statuses[data[0] % 4];
    const std::string_view payload(reinterpret_cast<const char*>(data + 1), size - 1);

    vellgard::nats_reply::ReplyParts reply;
    if (!status.empty()) {
        reply.status = status;
        reply.description = payload.substr(0, 16);
    }
    reply.data = payload;
    reply.sequence = payload.substr(0, payload.find(' '));
    reply.operation = payload.substr(payload.find(' ') == std::string_view::npos ? payload.size() : payload.find(' ') + 1);

    check_lookup(vellgard::nats_reply::lookup_from_direct_get("k", reply));
    check_lookup(vellgard::nats_reply::lookup_from_stream_get("k", reply));

    const vellgard::UpdateResult ack = vellgard::nats_reply::update_from_pub_ack(reply);
    FUZZ_CHECK(ack.ok == (ack.failure == StoreFailure::None));
    FUZZ_CHECK(ack.ok || !ack.error.empty());
    FUZZ_CHECK(ack.failure != StoreFailure::Conflict || ack.api_code == vellgard::kJsWrongLastSequence);

    if (const auto value = vellgard::nats_reply::find_header(payload, "KV-Operation")) {
        FUZZ_CHECK(value->size() <= payload.size());
    }
    if (const auto decoded = vellgard::nats_reply::decode_base64(payload)) {
        FUZZ_CHECK(decoded->size() <= payload.size() / 4 * 3);
    }
    return 0;
}
