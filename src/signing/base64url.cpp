/*
 * Appends bytes to the caller's string as unpadded base64url: each full group of three bytes gives
 * four characters, a rest of one or two bytes gives two or three.
 */
#include "signing/base64url.hpp"

namespace vellgard {

// Hand-written: OpenSSL only offers padded standard base64, which would need a second pass.
void append_base64url(std::string& out, const unsigned char* data, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = unsigned{data[i]} << 16 | unsigned{data[i + 1]} << 8 | data[i + 2];
        const char quad[4] = {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63],
                              kAlphabet[v & 63]};
        out.append(quad, 4);
    }
    if (size - i == 1) {
        // The byte is placed as in a full group, so the missing low bits are zero: 0xFF gives
        // indexes 63 and 48, written _w.
        const unsigned v = unsigned{data[i]} << 16;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[v >> 12 & 63]);
    } else if (size - i == 2) {
        const unsigned v = unsigned{data[i]} << 16 | unsigned{data[i + 1]} << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(kAlphabet[v >> 6 & 63]);
    }
}

}  // namespace vellgard
