// Cookie headers: the first byte splits the rest into a looked-up name and several header values.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "main/cookies.hpp"

namespace {

// RFC 3629 UTF-8, written apart from the parser's own checker.
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
        if (b < 0x80) {
            n = 0;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char separator = static_cast<char>(data[0]);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = rest.find(separator, start);
        pieces.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    const std::string_view name = pieces.front();
    std::vector<std::string_view> headers(pieces.begin() + 1, pieces.end());

    for (const std::string_view wanted : {vellgard::kSessionCookie, name}) {
        const auto value = vellgard::find_cookie(headers, wanted);
        // Only values that decode to UTF-8 are ever taken.
        if (value) FUZZ_CHECK(is_utf8(*value));
    }

    // The last pair of the name wins, whatever came before it.
    const std::string last = std::string(vellgard::kSessionCookie) + "=zz";
    headers.push_back(last);
    const auto value = vellgard::find_cookie(headers, vellgard::kSessionCookie);
    FUZZ_CHECK(value && *value == "zz");
    return 0;
}
