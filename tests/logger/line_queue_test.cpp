// The queue in front of the log writer: order kept, lines beyond either bound dropped and counted.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logger/line_queue.hpp"

namespace vellgard::logging {
namespace {

TEST(LineQueue, KeepsOrderAndCountsWhatDoesNotFit) {
    struct Case {
        const char* name;
        std::size_t max_bytes, max_lines;
        std::vector<std::string> pushed;
        std::vector<std::string> kept;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"room for all", 100, 10, {"a\n", "b\n", "c\n"}, {"a\n", "b\n", "c\n"}, 0},
        {"line bound", 100, 2, {"a\n", "b\n", "c\n", "d\n"}, {"a\n", "b\n"}, 2},
        {"byte bound", 5, 10, {"a\n", "bb\n", "c\n"}, {"a\n", "bb\n"}, 1},
        {"a shorter line still fits", 6, 10, {"aaa\n", "bbb\n", "c\n"}, {"aaa\n", "c\n"}, 1},
        {"a line larger than the queue", 4, 10, {"aaaaa\n", "b\n"}, {"b\n"}, 1},
    };
    for (const auto& c : cases) {
        LineQueue queue(c.max_bytes, c.max_lines);
        for (const auto& line : c.pushed) queue.push(line);
        const LineQueue::Batch batch = queue.take_now();
        EXPECT_EQ(batch.lines, c.kept) << c.name;
        EXPECT_EQ(batch.dropped, c.dropped) << c.name;
        EXPECT_EQ(queue.dropped_total(), c.dropped) << c.name;
    }
}

// Once taken, the room is free again; the count of a batch starts anew, the total goes on.
TEST(LineQueue, RoomAndCountsAfterTheWriterCatchesUp) {
    LineQueue queue(100, 2);
    EXPECT_TRUE(queue.push("1\n"));
    EXPECT_TRUE(queue.push("2\n"));
    EXPECT_FALSE(queue.push("3\n"));
    auto first = queue.take();
    EXPECT_EQ(first.lines, (std::vector<std::string>{"1\n", "2\n"}));
    EXPECT_EQ(first.dropped, 1u);
    queue.written();
    EXPECT_TRUE(queue.wait_written(std::chrono::milliseconds(0)));
    EXPECT_TRUE(queue.push("4\n"));
    EXPECT_FALSE(queue.wait_written(std::chrono::milliseconds(0)));  // "4" is not written yet
    auto second = queue.take_now();
    EXPECT_EQ(second.lines, (std::vector<std::string>{"4\n"}));
    EXPECT_EQ(second.dropped, 0u);
    EXPECT_EQ(queue.dropped_total(), 1u);
}

}  // namespace
}  // namespace vellgard::logging
