// How lookups read, chosen from the stream configuration.
#include <string>

#include <gtest/gtest.h>

#include "session_store/read_path.hpp"

namespace vellgard {
namespace {

// Without allow_direct each row expects Leader. With it, 0 or 1 replicas expect Direct, while 2 or
// 3 expect Leader unless direct_whenever_allowed is set: {3, true, false} gives Leader and {3,
// true, true} gives Direct.
TEST(ReadPath, ReplicatedBucketsAreReadThroughTheLeader) {
    struct Case {
        int replicas;
        bool allow_direct;
        bool direct_whenever_allowed;
        ReadPath path;
    };
    const Case cases[] = {
        {1, true, false, ReadPath::Direct},  {1, false, false, ReadPath::Leader}, {0, true, false, ReadPath::Direct},
        {2, true, false, ReadPath::Leader},  {3, true, false, ReadPath::Leader},  {3, false, false, ReadPath::Leader},
        {3, true, true, ReadPath::Direct},   {3, false, true, ReadPath::Leader},  {1, true, true, ReadPath::Direct},
    };
    for (const auto& c : cases) {
        // The three inputs go into the message because the rows have no name to tell a failing one
        // by.
        EXPECT_EQ(choose_read_path(c.replicas, c.allow_direct, c.direct_whenever_allowed), c.path)
            << c.replicas << " " << c.allow_direct << " " << c.direct_whenever_allowed;
    }
    EXPECT_EQ(read_path_name(ReadPath::Direct), "direct");
    EXPECT_EQ(read_path_name(ReadPath::Leader), "leader");
}

}  // namespace
}  // namespace vellgard
