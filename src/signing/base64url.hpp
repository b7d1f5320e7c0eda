#pragma once
// base64url without padding (RFC 7515's encoding of every JWS and JWK part).
#include <cstddef>
#include <string>
#include <string_view>

namespace vellgard {

// The encoded length of `bytes` bytes.
constexpr std::size_t base64url_size(std::size_t bytes) {
    return bytes / 3 * 4 + (bytes % 3 == 0 ? 0 : bytes % 3 + 1);
}

void append_base64url(std::string& out, const unsigned char* data, std::size_t size);

inline std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve(base64url_size(bytes.size()));
    append_base64url(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return out;
}

}  // namespace vellgard
