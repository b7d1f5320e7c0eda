// Reading the server's replies to the bucket requests, without a server.
#include <string>

#include <gtest/gtest.h>

#include "session_store/nats_reply.hpp"

namespace vellgard {
namespace {

using nats_reply::ReplyParts;
using Status = LookupResult::Status;

// A direct get carries the revision and the operation beside the raw value, so these cases fill
// separate ReplyParts fields and need no JSON or base64.
TEST(DirectGetReply, ReadsEntriesMarkersAndStatuses) {
    ReplyParts put;
    put.sequence = "42";
    put.data = "{}";
    LookupResult r = nats_reply::lookup_from_direct_get("k", put);
    ASSERT_EQ(r.status, Status::Found);
    EXPECT_EQ(r.entry.key, "k");
    EXPECT_EQ(r.entry.revision, 42u);
    // No operation was set on this reply, and that reads as a Put.
    EXPECT_EQ(r.entry.operation, Operation::Put);
    EXPECT_EQ(r.entry.value, "{}");

    // Delete and purge markers count as Found, with the operation telling them apart from a live
    // value. A caller that looks at the status alone would take a deleted key for a present one.
    for (const auto& [header, operation] : {std::pair{"DEL", Operation::Delete}, {"PURGE", Operation::Purge}}) {
        ReplyParts marker;
        marker.sequence = "7";
        marker.operation = header;
        r = nats_reply::lookup_from_direct_get("k", marker);
        ASSERT_EQ(r.status, Status::Found);
        EXPECT_EQ(r.entry.operation, operation);
        EXPECT_EQ(r.entry.value, "");
    }

    ReplyParts missing;
    missing.status = "404";
    missing.description = "Message Not Found";
    EXPECT_EQ(nats_reply::lookup_from_direct_get("k", missing).status, Status::NotFound);

    // The optionals keep an absent field apart from an empty one: nullopt for the sequence gives
    // "reply without Nats-Sequence", while "" is a sequence that fails to parse.
    struct Bad {
        std::optional<std::string_view> status;
        std::optional<std::string_view> sequence;
        const char* error;
    };
    // 503 has its own wording, while 408 is reported by number. 18446744073709551616 is 2^64, one
    // more than a 64-bit revision can hold, so it has to be refused and not wrapped to 0.
    const Bad bad[] = {
        {"503", std::nullopt, "no responders"},
        {"408", std::nullopt, "status 408"},
        {std::nullopt, std::nullopt, "reply without Nats-Sequence"},
        {std::nullopt, "-1", "bad Nats-Sequence: -1"},
        {std::nullopt, "18446744073709551616", "bad Nats-Sequence: 18446744073709551616"},
        {std::nullopt, "", "bad Nats-Sequence: "},
    };
    for (const auto& b : bad) {
        ReplyParts reply;
        reply.status = b.status;
        reply.sequence = b.sequence;
        r = nats_reply::lookup_from_direct_get("k", reply);
        EXPECT_EQ(r.status, Status::Failed);
        EXPECT_EQ(r.error, b.error);
    }
}

TEST(StreamGetReply, ReadsEntriesMarkersAndErrors) {
    ReplyParts reply;
    reply.data = R"({"type":"io.nats.jetstream.api.v1.stream_msg_get_response","message":{"subject":"$KV.s.k",)"
                 R"("seq":5,"data":"eyJhIjoxfQ==","time":"2024-01-01T00:00:00Z"}})";
    // Here the value travels as base64 inside the JSON and must come out decoded. The message has
    // no hdrs, which makes it a Put.
    LookupResult r = nats_reply::lookup_from_stream_get("k", reply);
    ASSERT_EQ(r.status, Status::Found) << r.error;
    EXPECT_EQ(r.entry.revision, 5u);
    EXPECT_EQ(r.entry.value, R"({"a":1})");
    EXPECT_EQ(r.entry.operation, Operation::Put);

    // "NATS/1.0\r\nNats-Rollup: sub\r\nKV-Operation: PURGE\r\n\r\n"
    reply.data = R"({"message":{"seq":9,"hdrs":"TkFUUy8xLjANCk5hdHMtUm9sbHVwOiBzdWINCktWLU9wZXJhdGlvbjogUFVSR0UNCg0K"}})";
    // The operation sits in the base64 header block, behind another header, so the reader has to
    // decode the block and search past Nats-Rollup. The message has no data field and is still
    // Found.
    r = nats_reply::lookup_from_stream_get("k", reply);
    ASSERT_EQ(r.status, Status::Found) << r.error;
    EXPECT_EQ(r.entry.operation, Operation::Purge);
    EXPECT_EQ(r.entry.revision, 9u);

    reply.data = R"({"error":{"code":404,"err_code":10037,"description":"no message found"}})";
    // Code 404 can't decide this by itself, since the missing stream below has it too; the two
    // replies differ in err_code, 10037 against 10059.
    EXPECT_EQ(nats_reply::lookup_from_stream_get("k", reply).status, Status::NotFound);

    // Any other error, also a 404 for a missing stream, is a failure.
    reply.data = R"({"error":{"code":404,"err_code":10059,"description":"stream not found"}})";
    r = nats_reply::lookup_from_stream_get("k", reply);
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.error, "stream not found (error code 10059)");
    // A cluster without a stream leader (elections, a node cut off) answers this way.
    reply.data = R"({"type":"io.nats.jetstream.api.v1.stream_msg_get_response",)"
                 R"("error":{"code":503,"err_code":10008,"description":"JetStream system temporarily unavailable"}})";
    r = nats_reply::lookup_from_stream_get("k", reply);
    EXPECT_EQ(r.status, Status::Failed);
    EXPECT_EQ(r.error, "JetStream system temporarily unavailable (error code 10008)");

    // The last two bodies have a valid seq, so their failure has to come from the undecodable data
    // and from hdrs being a number. A bad part fails the whole lookup instead of giving an entry
    // with a piece left out.
    for (const char* bad : {"", "not json", "[]", R"({"message":{}})", R"({"message":{"seq":-1}})",
                            R"({"message":{"seq":1,"data":"***"}})", R"({"message":{"seq":1,"hdrs":7}})"}) {
        reply.data = bad;
        EXPECT_EQ(nats_reply::lookup_from_stream_get("k", reply).status, Status::Failed) << bad;
    }

    ReplyParts no_responders;
    no_responders.status = "503";
    // The body is unset here, so the exact text shows that the status is what gets reported, not a
    // complaint about unreadable JSON.
    EXPECT_EQ(nats_reply::lookup_from_stream_get("k", no_responders).error, "no responders");
}

TEST(PubAck, ReadsTheNewRevisionOrTheServersError) {
    ReplyParts reply;
    reply.data = R"({"stream":"KV_sessions", "seq":6})";
    UpdateResult r = nats_reply::update_from_pub_ack(reply);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.revision, 6u);

    // An error reply can also carry stream and seq. The error has to win, or this refused write
    // would pass as a success with revision 0.
    reply.data = R"({"error":{"code":400,"err_code":10071,"description":"wrong last sequence: 6"},"stream":"KV_sessions","seq":0})";
    r = nats_reply::update_from_pub_ack(reply);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "wrong last sequence: 6 (error code 10071)");

    // Several of these come close to a valid reply: 01 is not a JSON number, the x follows a
    // complete object, and 1844674407370955161.5e1 equals the largest 64-bit value but is written
    // with a fraction and exponent.
    for (const char* bad : {"", "{}", R"({"seq":1})", R"({"stream":"s","seq":"1"})", R"({"stream":"s","seq":01})",
                            R"({"stream":"s","seq":-1})", R"({"stream":"s","seq":1.5})", R"({"stream":"s","seq":1}x)",
                            R"({"stream":"s","seq":18446744073709551616})", R"({"stream":"s","seq":})",
                            R"({"stream":"s","seq":1844674407370955161.5e1})"}) {
        reply.data = bad;
        EXPECT_FALSE(nats_reply::update_from_pub_ack(reply).ok) << bad;
    }
    // The server's own form and the others a JSON reading takes give the same revision.
    for (const char* good : {R"({"stream":"KV_sessions","seq":18446744073709551615})",
                             R"({"stream":"KV_sessions","seq":18446744073709551615,"domain":"hub"})",
                             R"({"seq":18446744073709551615,"stream":"KV_sessions"})",
                             R"({"stream":"KV\u005fsessions","seq":18446744073709551615})"}) {
        // The revision is 2^64 - 1, which a double would round up to 2^64, so it must be read as
        // an integer all the way. The variants add a field after seq, swap the order and escape
        // the underscore in the stream name.
        reply.data = good;
        r = nats_reply::update_from_pub_ack(reply);
        EXPECT_TRUE(r.ok) << good;
        EXPECT_EQ(r.revision, 18446744073709551615u) << good;
    }
    ReplyParts no_responders;
    no_responders.status = "503";
    r = nats_reply::update_from_pub_ack(no_responders);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "no responders");
}

TEST(HeaderBlock, FindsValuesAndDecodesBase64) {
    // The kv-operation line differs from the name asked for in case, has no space after the colon
    // and has one after the value. The lookup must ignore case and trim the value, or DEL would
    // not match.
    const std::string block = "NATS/1.0\r\nNats-Rollup: sub\r\nkv-operation:DEL \r\n\r\n";
    EXPECT_EQ(nats_reply::find_header(block, "KV-Operation"), "DEL");
    EXPECT_EQ(nats_reply::find_header(block, "Nats-Rollup"), "sub");
    EXPECT_FALSE(nats_reply::find_header(block, "Missing"));
    // A block with a status line but no line ending holds no headers, and the search must end
    // there with no value.
    EXPECT_FALSE(nats_reply::find_header("NATS/1.0", "KV-Operation"));

    EXPECT_EQ(nats_reply::decode_base64(""), "");
    // The next three inputs cover both padding lengths and none: one byte takes two = signs, two
    // bytes take one, three bytes take none.
    EXPECT_EQ(nats_reply::decode_base64("YQ=="), "a");
    EXPECT_EQ(nats_reply::decode_base64("YWI="), "ab");
    EXPECT_EQ(nats_reply::decode_base64("YWJj"), "abc");
    // The explicit length 2 is needed because the string would otherwise end at the leading zero
    // byte. The decoded result has to keep that byte and 0xff as they are.
    EXPECT_EQ(nats_reply::decode_base64("AP8="), std::string("\0\xff", 2));
    // Three characters are not a full group of four, so the input is refused; the next one has the
    // right length but a character outside the alphabet.
    EXPECT_FALSE(nats_reply::decode_base64("YQ="));
    EXPECT_FALSE(nats_reply::decode_base64("Y!=="));
}

}  // namespace
}  // namespace vellgard
