// The rules over a request's head: where a target leads, and whether Transfer-Encoding values
// name a lone "chunked". The first byte picks the rule; for the codings, '\n' splits the rest
// into field values.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/rules.hpp"

namespace {

void check_target(std::string_view target) {
    const bool root = vellgard::targets_root(target);
    // Only what comes before the query counts.
    FUZZ_CHECK(vellgard::targets_root(std::string(target) + "?x=/y") == root);
    if (root && !target.empty() && target.front() == '/') FUZZ_CHECK(target == "/" || target.starts_with("/?"));
    // The scheme's letter case does not count.
    const std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
        std::string upper(target);
        for (std::size_t i = 0; i < scheme_end; ++i) upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
        FUZZ_CHECK(vellgard::targets_root(upper) == root);
    }
}

void check_codings(std::string_view rest) {
    std::vector<std::string_view> values;
    for (;;) {
        const std::size_t newline = rest.find('\n');
        values.push_back(rest.substr(0, newline));
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    const bool single = vellgard::is_single_chunked(values);
    // Several field lines mean the same as one whose value joins them with commas.
    std::string joined;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) joined += ',';
        joined += values[i];
    }
    const std::string_view one[] = {joined};
    FUZZ_CHECK(vellgard::is_single_chunked(one) == single);
    // A lone coding: what is left without blanks and commas is "chunked" in some letter case.
    std::string letters;
    for (char c : joined)
        if (c != ' ' && c != '\t' && c != ',') letters += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (single) FUZZ_CHECK(letters == "chunked");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) {
        check_target(rest);
    } else {
        check_codings(rest);
    }
    return 0;
}
