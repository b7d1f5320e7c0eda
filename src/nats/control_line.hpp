#pragma once
// The length of a publish's protocol line. The server closes a client's connection, and with it
// every request waiting on it, when the arguments of a PUB or HPUB line are longer than its
// max_control_line; such a publish is never sent.
#include <cstddef>
#include <optional>
#include <string_view>

namespace vellgard {

// nats-server's default max_control_line.
inline constexpr std::size_t kMaxControlLine = 4096;

// What nats.c writes as the header block of a message with one header:
// "NATS/1.0\r\n" "<name>: <value>\r\n" "\r\n".
std::size_t header_block_size(std::string_view name, std::string_view value);

// The arguments of the line: "<subject> <reply> <payload size>" (PUB) or, with a header block,
// "<subject> <reply> <header size> <header size + payload size>" (HPUB).
std::size_t publish_arguments_length(std::size_t subject, std::size_t reply, std::optional<std::size_t> header_block,
                                     std::size_t payload);

inline bool fits_control_line(std::size_t subject, std::size_t reply, std::optional<std::size_t> header_block,
                              std::size_t payload) {
    return publish_arguments_length(subject, reply, header_block, payload) <= kMaxControlLine;
}

}  // namespace vellgard
