/*
 * Turns the server's replies to bucket requests into lookup and update results. The three readers
 * look at the status line first, then at an error in the body, then at the fields a good reply
 * must have, and stop at the first thing that is wrong. Each problem becomes a Failure, which the
 * two small builders copy into the caller's result type, so no reader throws for malformed JSON.
 * ReplyParts holds only views, so whatever goes into a result is copied or decoded into strings of
 * its own.
 */
#include "session_store/nats_reply.hpp"

#include <charconv>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/text.hpp"
#include "session_store/plain_json.hpp"

namespace vellgard::nats_reply {
namespace {

// Why a reply failed, and its text.
struct Failure {
    StoreFailure reason;
    std::string text;
    // Stays 0 unless the failure came with a JetStream error code.
    std::int64_t api_code = 0;
};

LookupResult failed(Failure failure) {
    LookupResult result;
    result.status = LookupResult::Status::Failed;
    result.error = std::move(failure.text);
    result.failure = failure.reason;
    result.api_code = failure.api_code;
    return result;
}

UpdateResult update_failed(Failure failure) {
    UpdateResult result;
    result.error = std::move(failure.text);
    result.failure = failure.reason;
    result.api_code = failure.api_code;
    return result;
}

Failure bad_reply(std::string text) { return Failure{StoreFailure::BadReply, std::move(text)}; }

// Dereferences the status unchecked, so callers test it first. Status "409" with description
// "Busy" gives "status 409 Busy"; without a description there is no trailing space.
std::string status_text(const ReplyParts& reply) {
    std::string text = "status " + std::string(*reply.status);
    if (!reply.description.empty()) text.append(" ").append(reply.description);
    return text;
}

// A status line: "no responders" for 503, the code and its text otherwise.
Failure status_failure(const ReplyParts& reply) {
    if (*reply.status == "503") return Failure{StoreFailure::NoResponders, "no responders"};
    return Failure{StoreFailure::ServerStatus, status_text(reply)};
}

// JetStream's error code in the "error" member of an API reply, 0 when it gives none.
std::int64_t api_error_code(const nlohmann::json& error) {
    // A code that is missing or not an integer counts as no code, so it can match none of the
    // known codes.
    if (auto c = error.find("err_code"); c != error.end() && c->is_number_integer()) return c->get<std::int64_t>();
    return 0;
}

// The "error" member of a JetStream API reply: a conflict or another API error, with its text.
Failure api_failure(const nlohmann::json& error) {
    // An error without a usable description still gets a text: with only err_code 5 it reads
    // "server error (error code 5)".
    std::string text;
    if (auto d = error.find("description"); d != error.end() && d->is_string()) text = d->get<std::string>();
    if (text.empty()) text = "server error";
    const std::int64_t code = api_error_code(error);
    if (code != 0) text += " (error code " + std::to_string(code) + ")";
    // The code alone decides what is a conflict; the description is only for people to read.
    const StoreFailure reason = code == kJsWrongLastSequence ? StoreFailure::Conflict : StoreFailure::ApiError;
    return Failure{reason, std::move(text), code};
}

// An acknowledgement is flat; a deeper one goes to nlohmann.
constexpr std::size_t kAckDepth = 4;

}  // namespace

Operation operation_from_header(std::optional<std::string_view> value) {
    // The comparison is exact, so "del" in lower case is a put.
    if (!value) return Operation::Put;
    if (*value == "DEL") return Operation::Delete;
    if (*value == "PURGE") return Operation::Purge;
    return Operation::Put;
}

Entry entry_from_message(std::string_view key, std::uint64_t revision, std::optional<std::string_view> operation,
                         std::string_view data) {
    Entry entry;
    entry.key = std::string(key);
    entry.revision = revision;
    entry.operation = operation_from_header(operation);
    // A removal keeps its revision but drops any data the message carried.
    if (entry.operation == Operation::Put) entry.value = std::string(data);
    return entry;
}

std::optional<std::string_view> find_header(std::string_view block, std::string_view name) {
    // Hand-written: nats.c parses header blocks only inside messages it received itself.
    std::size_t pos = block.find("\r\n");  // skip the "NATS/1.0" line
    // At the top of the loop `pos` stands on the line break before the next line. In
    // "NATS/1.0\r\nA: b\r\n\r\n" it is 8, so the line runs from 10 to 14; the next round starts at
    // 16, finds an empty line and stops. A block without a line break skips the loop.
    while (pos != std::string_view::npos) {
        pos += 2;
        const std::size_t end = block.find("\r\n", pos);
        // A last line without a line break is read to the end of the block; `pos` then becomes
        // npos and ends the loop.
        const std::string_view line = block.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (line.empty()) break;
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            // The result is a view into `block`, so the block has to outlive it.
            if (iequals_ascii(trim_blanks(line.substr(0, colon)), name)) return trim_blanks(line.substr(colon + 1));
        }
        pos = end;
    }
    return std::nullopt;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Returns before the code below looks at the last two characters, which an empty text lacks.
    if (text.empty()) return std::string();
    // Decoding writes three bytes for every four characters, padding included, so the buffer
    // starts at full size and is cut afterwards.
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes that the padding stands for.
    std::size_t size = static_cast<std::size_t>(n);
    // "Zm8=" decodes to a count of 3 and loses one byte, leaving "fo"; "Zg==" loses two, leaving
    // "f".
    if (text.back() == '=') --size;
    if (text[text.size() - 2] == '=') --size;
    out.resize(size);
    return out;
}

std::optional<std::uint64_t> parse_revision(std::string_view text) {
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be used up: "12x" parses as 12 but stops before the end and is
    // refused.
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

LookupResult lookup_from_direct_get(std::string_view key, const ReplyParts& reply) {
    if (reply.status) {
        // A key without a message is a normal answer, so 404 is picked out before status_failure
        // would make an error of it.
        if (*reply.status == "404") return LookupResult{LookupResult::Status::NotFound, {}, {}};
        return failed(status_failure(reply));
    }
    if (!reply.sequence) return failed(bad_reply("reply without Nats-Sequence"));
    const auto revision = parse_revision(*reply.sequence);
    if (!revision) return failed(bad_reply("bad Nats-Sequence: " + std::string(*reply.sequence)));
    LookupResult result;
    result.status = LookupResult::Status::Found;
    // A direct get carries the stored bytes as they are, so unlike a stream get nothing is decoded
    // here.
    result.entry = entry_from_message(key, *revision, reply.operation, reply.data);
    return result;
}

LookupResult lookup_from_stream_get(std::string_view key, const ReplyParts& reply) {
    // Here a missing message is reported inside the JSON, so every status line is a failure, 404
    // too.
    if (reply.status) return failed(status_failure(reply));
    // With exceptions turned off, malformed text yields a discarded value, which the object test
    // below refuses.
    const nlohmann::json doc = nlohmann::json::parse(reply.data, nullptr, false);
    if (!doc.is_object()) return failed(bad_reply("bad reply to stream get"));
    if (auto error = doc.find("error"); error != doc.end() && error->is_object()) {
        // Checked ahead of api_failure, which would report the missing key as an API error.
        if (api_error_code(*error) == kJsNoMessageFound) return LookupResult{LookupResult::Status::NotFound, {}, {}};
        return failed(api_failure(*error));
    }
    const auto message = doc.find("message");
    if (message == doc.end() || !message->is_object()) return failed(bad_reply("bad reply to stream get"));
    const auto seq = message->find("seq");
    // nlohmann stores whole numbers from zero up as unsigned, so this refuses negative numbers,
    // fractions and strings alike.
    if (seq == message->end() || !seq->is_number_unsigned()) return failed(bad_reply("bad reply to stream get"));

    LookupResult result;
    result.status = LookupResult::Status::Found;
    result.entry.key = std::string(key);
    result.entry.revision = seq->get<std::uint64_t>();
    // The headers come before the data because the operation found in them decides whether the
    // data is read at all.
    if (auto hdrs = message->find("hdrs"); hdrs != message->end()) {
        if (!hdrs->is_string()) return failed(bad_reply("bad reply to stream get"));
        const auto block = decode_base64(hdrs->get_ref<const std::string&>());
        if (!block) return failed(bad_reply("bad headers in reply to stream get"));
        // The header's view points into `block`, which lives until the operation has been worked
        // out.
        result.entry.operation = operation_from_header(find_header(*block, "KV-Operation"));
    }
    // A removal's data is not even decoded, and a put without this member is still found.
    if (auto data = message->find("data"); data != message->end() && result.entry.operation == Operation::Put) {
        if (!data->is_string()) return failed(bad_reply("bad reply to stream get"));
        auto value = decode_base64(data->get_ref<const std::string&>());
        if (!value) return failed(bad_reply("bad data in reply to stream get"));
        result.entry.value = std::move(*value);
    }
    return result;
}

UpdateResult update_from_pub_ack(const ReplyParts& reply) {
    if (reply.status) return update_failed(status_failure(reply));
    // One comes for every refresh, in plain JSON as nats-server writes it.
    auto plain = read_plain_json(reply.data, kAckDepth);
    // Text outside the plain form gets a second, full parse, so the quick reader affects speed and
    // not the outcome. An error reply nests one object in another, which is depth 2 and within
    // kAckDepth.
    const nlohmann::json doc = plain ? std::move(*plain) : nlohmann::json::parse(reply.data, nullptr, false);
    if (!doc.is_object()) return update_failed(bad_reply("bad acknowledgement"));
    if (auto error = doc.find("error"); error != doc.end() && error->is_object()) {
        // A wrong expected revision arrives here and leaves as StoreFailure::Conflict, which sets
        // it apart from other API errors.
        return update_failed(api_failure(*error));
    }
    const auto seq = doc.find("seq");
    // The stream's name only has to be present; its value is not compared with anything.
    if (doc.find("stream") == doc.end() || seq == doc.end() || !seq->is_number_unsigned()) {
        return update_failed(bad_reply("bad acknowledgement"));
    }
    UpdateResult result;
    result.ok = true;
    // The sequence the stream gave the message is the key's new revision.
    result.revision = seq->get<std::uint64_t>();
    return result;
}

}  // namespace vellgard::nats_reply
