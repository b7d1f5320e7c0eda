// The pure rules over a request's head: target routing and the transfer coding.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/rules.hpp"

namespace {

// Runs tables of inputs through three functions and compares the returned bool with the one in the
// row: targets_root for a request target, is_single_chunked for transfer coding values,
// names_its_host for a version and a count of Host lines. The tests share no state, and each has
// its own Case type. The input is streamed into the assertion, so a failure names its row.
TEST(HttpRules, TargetsRootInOriginAndAbsoluteForm) {
    struct Case {
        std::string_view target;
        bool root;
    };
    // Only the path decides: one slash, or nothing after an absolute form's host. "#" right after
    // the path fails, but inside a query it passes, as in "/?next=/other#x".
    const std::vector<Case> cases = {
        {"/", true},
        {"/?a=1", true},
        {"/?", true},
        {"/?next=/other#x", true},
        {"/other", false},
        {"//", false},
        {"/#x", false},
        {"", false},
        {"*", false},
        {"auth:3000", false},  // authority form
        {"http://x/", true},
        {"http://x/?a=1", true},
        {"http://x", true},  // empty path: "/"
        {"http://x?a=1", true},
        {"HTTPS://x.example:8443/", true},
        {"http://user:pw@x/", true},
        {"http://[::1]:3000/", true},
        {"http://x/other", false},
        {"http://x/other?/", false},
        {"http://x//", false},
        {"http://x/#f", false},
        {"http://x#f", false},
        {"http:///", false},  // no host
        {"http://", false},
        {"http:/x/", false},
        {"ftp://x/", false},
        {"httpx://x/", false},
        {"/http://x/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(vellgard::targets_root(c.target), c.root) << c.target;
}

TEST(HttpRules, AcceptsOnlyALoneChunkedCoding) {
    struct Case {
        std::vector<std::string_view> values;
        bool ok;
    };
    const std::vector<Case> cases = {
        {{"chunked"}, true},
        {{"Chunked"}, true},
        {{" chunked\t"}, true},
        {{"chunked, "}, true},  // empty list elements are passed over
        {{", chunked"}, true},
        {{"", "chunked"}, true},
        {{"xchunked"}, false},
        {{"chunkedx"}, false},
        {{"gzip"}, false},
        {{"chunked, gzip"}, false},
        {{"gzip, chunked"}, false},
        {{"gzip", "chunked"}, false},
        {{"chunked, chunked"}, false},
        {{"chunked", "chunked"}, false},
        {{"chunked;q=1"}, false},
        {{"identity"}, false},
        {{""}, false},
        {{" , "}, false},
        {{}, false},
    };
    // Brackets around each value keep [gzip][chunked], two values, apart from [gzip, chunked], one
    // value with a list.
    for (const Case& c : cases) {
        std::string shown;
        for (auto v : c.values) shown.append("[").append(v).append("]");
        EXPECT_EQ(vellgard::is_single_chunked(c.values), c.ok) << shown;
    }
}

TEST(HttpRules, AHostFieldLineOnceInHttp11AtMostOnceInHttp10) {
    struct Case {
        unsigned version;
        std::size_t host_fields;
        bool ok;
    };
    // The versions differ only at a count of zero: 11 needs the line, 10 may go without.
    for (const Case& c : std::vector<Case>{
             {11, 1, true}, {11, 0, false}, {11, 2, false}, {11, 3, false}, {10, 1, true}, {10, 0, true}, {10, 2, false}}) {
        EXPECT_EQ(vellgard::names_its_host(c.version, c.host_fields), c.ok) << c.version << " with " << c.host_fields;
    }
}

}  // namespace
