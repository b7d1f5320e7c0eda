// The operator's revocation steps, over scripted reads and writes.
#include <string>

#include <gtest/gtest.h>

#include "session_store/revocation.hpp"

namespace vellgard {
namespace {

TEST(Revocation, WritesUntilTwoAcknowledgedWritesInARowReadBackRevoked) {
    // A script of what the reads find and what the writes get ('L'ive, 'R'evoked, 'X' removed;
    // 'w' an acknowledged write, 'c' a refused revision check), and what the steps make of it.
    struct Case {
        const char* script;
        RevocationSteps::Next last;
        int writes, revived, conflicts;
    };
    const Case cases[] = {
        {"LwRwR", RevocationSteps::Next::Done, 2, 0, 0},          // the usual: write, confirm, done
        {"LwLwRwR", RevocationSteps::Next::Done, 3, 1, 0},        // revived once, repaired
        {"LwRwLwRwR", RevocationSteps::Next::Done, 4, 1, 0},      // revived after the barrier write
        {"LcLwRwR", RevocationSteps::Next::Done, 2, 0, 1},        // a refresh came in between
        {"LwRcRwRwR", RevocationSteps::Next::Done, 3, 0, 1},      // a conflict restarts the confirmation
        {"RwRwR", RevocationSteps::Next::Done, 2, 0, 0},          // already revoked: written twice anyway
        {"X", RevocationSteps::Next::Done, 0, 0, 0},              // deleted by someone else
        {"LwX", RevocationSteps::Next::Done, 1, 0, 0},
        {"LwLwLwLwLwLwLwLwLwLwL", RevocationSteps::Next::GiveUp, 10, 10, 0},
        {"LcLcLcLcLcLcLcLcLcLcLcLcLcLcLcLcLcLcLcLcL", RevocationSteps::Next::GiveUp, 0, 0, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        RevocationSteps steps;
        RevocationSteps::Next next = RevocationSteps::Next::Write;
        std::uint64_t revision = 100;
        for (const char* p = c.script; *p != '\0'; ++p) {
            switch (*p) {
                case 'L': next = steps.after_read(KeyState::Live); break;
                case 'R': next = steps.after_read(KeyState::Revoked); break;
                case 'X': next = steps.after_read(KeyState::Removed); break;
                case 'w': ASSERT_EQ(next, RevocationSteps::Next::Write); steps.after_write(++revision); break;
                case 'c': ASSERT_EQ(next, RevocationSteps::Next::Write); steps.after_write(0); break;
            }
        }
        EXPECT_EQ(next, c.last);
        EXPECT_EQ(steps.tally().writes, c.writes);
        EXPECT_EQ(steps.tally().revived, c.revived);
        EXPECT_EQ(steps.tally().conflicts, c.conflicts);
        if (c.writes > 0) {
            EXPECT_EQ(steps.tally().revision, 100u + static_cast<std::uint64_t>(c.writes));
        }
    }
}

}  // namespace
}  // namespace vellgard
