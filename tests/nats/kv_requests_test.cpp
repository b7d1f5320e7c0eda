// The key-value bucket's subjects and the stream-get request, as the server expects them.
#include <string>

#include <gtest/gtest.h>

#include "nats/kv_requests.hpp"

namespace vellgard {
namespace {

TEST(KvRequests, SubjectsAndTheLastBySubjectRequest) {
    EXPECT_EQ(kv::stream_name("sessions"), "KV_sessions");
    EXPECT_EQ(kv::key_subject("sessions", "a/b=c.d"), "$KV.sessions.a/b=c.d");
    EXPECT_EQ(kv::direct_get_subject("sessions", "k.1"), "$JS.API.DIRECT.GET.KV_sessions.$KV.sessions.k.1");
    EXPECT_EQ(kv::stream_get_subject("sessions"), "$JS.API.STREAM.MSG.GET.KV_sessions");
    EXPECT_EQ(kv::last_by_subject_request("sessions", "k-1"), R"({"last_by_subj":"$KV.sessions.k-1"})");
}

TEST(KvRequests, StatusLineOfAReply) {
    ASSERT_EQ(nats_Open(-1), NATS_OK);  // messages are freed through the library's collector
    natsMsg* plain = nullptr;
    ASSERT_EQ(natsMsg_Create(&plain, "s", nullptr, "data", 4), NATS_OK);
    EXPECT_FALSE(kv::status_line(plain).code);
    EXPECT_EQ(kv::data(plain), "data");
    natsMsg_Destroy(plain);

    // As nats.c keeps a received "NATS/1.0 503" line: the code and its text as headers.
    natsMsg* status = nullptr;
    ASSERT_EQ(natsMsg_Create(&status, "s", nullptr, nullptr, 0), NATS_OK);
    ASSERT_EQ(natsMsgHeader_Set(status, "Status", "503"), NATS_OK);
    ASSERT_EQ(natsMsgHeader_Set(status, "Description", "No Responders"), NATS_OK);
    const kv::StatusLine line = kv::status_line(status);
    ASSERT_TRUE(line.code);
    EXPECT_EQ(*line.code, "503");
    EXPECT_EQ(line.description, "No Responders");
    EXPECT_EQ(kv::data(status), "");
    natsMsg_Destroy(status);
}

}  // namespace
}  // namespace vellgard
