/*
 * Turns the server's texts into typed events and numbers, keeping no state. A watch message is
 * sorted by its status first; one without a status is a change, whose sequences come from its
 * reply subject. The two JSON readers serve the answers to the stream-info and consumer-creation
 * requests. What does not read becomes an empty optional or WatchUnreadable, which the caller must
 * handle.
 */
#include "session_cache/watch_message.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "session_store/nats_reply.hpp"

namespace vellgard {

namespace {

// Takes the text only when all of it is a number that fits: "12a", an empty text and an overflow
// give nothing.
template <class Number>
std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<DeliveryFacts> read_ack_subject(std::string_view reply) {
    // Hand-split: a dot-separated subject of a dozen tokens.
    std::array<std::string_view, 16> tokens{};
    std::size_t count = 0;
    // Tokens past the sixteenth are left unread, since the highest one used below is tokens[9].
    while (count < tokens.size()) {
        const auto dot = reply.find('.');
        tokens[count++] = reply.substr(0, dot);
        if (dot == std::string_view::npos) break;
        reply.remove_prefix(dot + 1);
    }
    if (count < 9 || tokens[0] != "$JS" || tokens[1] != "ACK") return std::nullopt;
    // The stream sequence, consumer sequence and time follow <stream>.<consumer>.<delivered>.
    const std::size_t at = count == 9 ? 5 : 7;
    // Ten or eleven tokens fit neither form. In "$JS.ACK.S.C.1.42.7.1700.0", with nine, at is 5:
    // stream sequence 42, consumer sequence 7, time 1700.
    if (count != 9 && count < 12) return std::nullopt;
    const auto stream = number<std::uint64_t>(tokens[at]);
    const auto consumer = number<std::uint64_t>(tokens[at + 1]);
    const auto time = number<std::int64_t>(tokens[at + 2]);
    if (!stream || !consumer || !time) return std::nullopt;
    return DeliveryFacts{*stream, *consumer, *time};
}

WatchEvent read_watch_message(const WatchMessageParts& parts, std::string_view key_prefix) {
    if (parts.status) {
        if (*parts.status != "100") return WatchUnreadable{};
        // Flow control and heartbeats share status 100; only the reply subject tells them apart,
        // so it is looked at before the heartbeat's headers.
        if (!parts.reply.empty()) return WatchFlowControl{std::string(parts.reply)};
        WatchHeartbeat heartbeat;
        // Without the header the sequence stays 0, which agrees only with a watch that has seen no
        // message yet.
        if (parts.last_consumer) {
            const auto last = number<std::uint64_t>(*parts.last_consumer);
            if (!last) return WatchUnreadable{};
            heartbeat.last_consumer_sequence = *last;
        }
        if (parts.stalled) heartbeat.stalled_reply = std::string(*parts.stalled);
        return heartbeat;
    }
    const auto facts = read_ack_subject(parts.reply);
    // A subject equal to the prefix would give an empty key.
    if (!facts || !parts.subject.starts_with(key_prefix) || parts.subject.size() == key_prefix.size())
        return WatchUnreadable{};
    return WatchedChange{nats_reply::entry_from_message(parts.subject.substr(key_prefix.size()), facts->stream_sequence,
                                                        parts.operation, parts.data),
                         *facts};
}

std::optional<StreamState> read_stream_info(std::string_view reply) {
    // With exceptions turned off, text that is no JSON gives a discarded value, which the
    // is_object() test then refuses.
    const auto info = nlohmann::json::parse(reply, nullptr, false);
    if (!info.is_object() || info.contains("error")) return std::nullopt;
    const auto state = info.find("state");
    if (state == info.end() || !state->is_object()) return std::nullopt;
    const auto seq = state->find("last_seq");
    // A missing or negative sequence refuses the whole answer, while a missing leader further down
    // only leaves its name empty.
    if (seq == state->end() || !seq->is_number_unsigned()) return std::nullopt;
    StreamState stream{seq->get<std::uint64_t>(), {}};
    const auto cluster = info.find("cluster");
    if (cluster != info.end() && cluster->is_object()) {
        const auto name = cluster->find("leader");
        if (name != cluster->end() && name->is_string()) stream.leader = name->get<std::string>();
    }
    return stream;
}

std::optional<std::uint64_t> read_consumer_created(std::string_view reply) {
    const auto answer = nlohmann::json::parse(reply, nullptr, false);
    // An object without an error is not enough: the consumer's name has to be there as well.
    if (!answer.is_object() || answer.contains("error") || !answer.contains("name")) return std::nullopt;
    std::uint64_t start = 0;
    const auto delivered = answer.find("delivered");
    if (delivered != answer.end() && delivered->is_object()) {
        const auto seq = delivered->find("stream_seq");
        if (seq != delivered->end() && seq->is_number_unsigned()) start = seq->get<std::uint64_t>();
    }
    return start;
}

}  // namespace vellgard
