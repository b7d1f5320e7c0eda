/*
 * Sizes a NATS publish's arguments and header block by arithmetic, without building the text.
 */
#include "nats/control_line.hpp"

namespace vellgard {

namespace {

std::size_t decimal_digits(std::size_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

}  // namespace

std::size_t header_block_size(std::string_view name, std::string_view value) {
    // "NATS/1.0" with CRLF, the colon and space, the value's CRLF, the closing CRLF.
    return 10 + name.size() + 2 + value.size() + 2 + 2;
}

std::size_t publish_arguments_length(std::size_t subject, std::size_t reply, std::optional<std::size_t> header_block,
                                     std::size_t payload) {
    std::size_t length = subject + 1 + reply + 1;
    if (header_block) {
        // The second number includes the header: block 30 with payload 70 gives "30 100", 6 bytes.
        length += decimal_digits(*header_block) + 1 + decimal_digits(*header_block + payload);
    } else {
        length += decimal_digits(payload);
    }
    return length;
}

}  // namespace vellgard
