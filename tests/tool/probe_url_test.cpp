// The health probe's URL: what it asks for, and the URLs it refuses before connecting.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "probe_command.hpp"

namespace {

using vellgard::tool::parse_probe_url;
using vellgard::tool::ProbeTarget;

// The rows fix the defaults and the splitting: no port gives "80", no path gives "/", the brackets
// of an IPv6 host are dropped, and a query stays part of the path.
TEST(ProbeUrl, AsksTheHostPortAndPathGiven) {
    const struct {
        const char* url;
        ProbeTarget expected;
    } cases[] = {
        {"http://127.0.0.1:9464/readyz", {"127.0.0.1", "9464", "/readyz"}},
        {"http://[::1]:9464/healthz", {"::1", "9464", "/healthz"}},
        {"http://localhost/healthz", {"localhost", "80", "/healthz"}},
        {"http://vellgard:9464", {"vellgard", "9464", "/"}},
        {"http://127.0.0.1:9464/readyz?x=1", {"127.0.0.1", "9464", "/readyz?x=1"}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_probe_url(c.url);
        // The message reads the error alternative, which is there just when the assertion fails;
        // the streamed part is not evaluated otherwise.
        ASSERT_TRUE(std::holds_alternative<ProbeTarget>(parsed)) << c.url << ": " << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<ProbeTarget>(parsed), c.expected) << c.url;
    }
}

// A refusal is the string alternative of the result. The rows cover a missing or other scheme,
// user information, an empty host, a fragment, and ports outside 1 to 65535.
TEST(ProbeUrl, RefusesWhatIsNoPlainHttpUrl) {
    for (const char* url : {"", "/readyz", "127.0.0.1:9464/readyz", "https://127.0.0.1:9464/readyz",
                            "http://user:pw@127.0.0.1:9464/", "http:///readyz", "http://127.0.0.1:0/",
                            "http://127.0.0.1:9464/readyz#x", "http://127.0.0.1:99999/"}) {
        EXPECT_TRUE(std::holds_alternative<std::string>(parse_probe_url(url))) << url;
    }
}

}  // namespace
