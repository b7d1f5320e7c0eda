// The length of a publish's protocol line, as the server measures it against its limit.
#include <optional>

#include <gtest/gtest.h>

#include "nats/control_line.hpp"

namespace vellgard {
namespace {

TEST(ControlLine, MeasuresTheArgumentsOfPubAndHpub) {
    // "NATS/1.0\r\nNats-Expected-Last-Subject-Sequence: 12\r\n\r\n"
    EXPECT_EQ(header_block_size("Nats-Expected-Last-Subject-Sequence", "12"), 53u);
    struct Case {
        std::size_t subject, reply;
        std::optional<std::size_t> header;
        std::size_t payload, length;
    };
    const Case cases[] = {
        {1, 1, std::nullopt, 0, 5},          // "s r 0"
        {1, 1, std::nullopt, 9, 5},          // "s r 9"
        {1, 1, std::nullopt, 10, 6},         // "s r 10"
        {10, 20, std::nullopt, 1048576, 39},  // a payload of 1 MiB: 7 digits
        {1, 1, 52, 1, 9},                    // "s r 52 53"
        {1, 1, 99, 1, 10},                   // "s r 99 100"
        {4030, 59, std::nullopt, 0, 4092},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish_arguments_length(c.subject, c.reply, c.header, c.payload), c.length)
            << c.subject << " " << c.reply << " " << c.payload;
    }
    EXPECT_TRUE(fits_control_line(4096 - 59 - 3, 59, std::nullopt, 0));   // 4096
    EXPECT_FALSE(fits_control_line(4097 - 59 - 3, 59, std::nullopt, 0));  // 4097
}

}  // namespace
}  // namespace vellgard
