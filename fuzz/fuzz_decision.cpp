// The decision over arbitrary entry bytes with a fixed clock; an accepted record is rewritten and
// must read back with the new "atime" and print the same again. Where the quick reader of plain
// JSON reads the bytes, its document is the full parser's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"
#include "main/auth_decision.hpp"
#include "session_store/plain_json.hpp"
#include "session_store/rfc3339.hpp"
#include "session_store/session_record.hpp"

namespace {

using vellgard::Auth;
using vellgard::Instant;

struct FixedClock final : vellgard::Clock {
    Instant now() const override { return {1'714'559'400, 123'456'000}; }  // 2024-05-01T10:30:00.123456Z
};

// Idle 30 minutes and absolute 8 hours, as deployed; and time-outs of years, so that far more
// fuzzed times are accepted and reach the rewrite.
Auth usual_auth() {
    Auth auth;
    auth.idle_timeout.minute = 30.0f;
    auth.absolute_timeout.hour = 8.0f;
    auth.vexor_psk = "fuzz-psk";
    return auth;
}

Auth lenient_auth() {
    Auth auth;
    auth.idle_timeout.year = 100.0f;
    auth.idle_timeout.month = 1.5f;
    auth.absolute_timeout.year = 1000.0f;
    auth.absolute_timeout.second = 0.25f;
    auth.vexor_psk = "fuzz-psk";
    return auth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Auth auths[] = {usual_auth(), lenient_auth()};
    static const FixedClock clock;
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    if (const auto plain = vellgard::read_plain_json(value, vellgard::kMaxJsonDepth)) {
        const auto full = nlohmann::json::parse(value.begin(), value.end(), nullptr, /*allow_exceptions=*/false);
        FUZZ_CHECK(!full.is_discarded());
        FUZZ_CHECK(nlohmann::json::to_cbor(*plain) == nlohmann::json::to_cbor(full));
    }

    for (const Auth& auth : auths) {
        const vellgard::Decision d = vellgard::decide_session(value, auth, clock);
        if (!d.accepted()) {
            FUZZ_CHECK(d.answer.status == 401);
            FUZZ_CHECK(d.answer.authorization.empty());
            continue;
        }
        FUZZ_CHECK(d.answer.status == 200);
        FUZZ_CHECK(d.answer.authorization.rfind("Vexor ", 0) == 0);

        const std::string rewritten = vellgard::rewrite_record(d.record, clock.now());
        const auto again = vellgard::parse_session_value(rewritten);
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(again->is_object());
        const auto atime = again->find("atime");
        FUZZ_CHECK(atime != again->end() && atime->is_string());
        FUZZ_CHECK(atime->get<std::string>() == vellgard::format_atime(clock.now()));
        FUZZ_CHECK(vellgard::compact_json(*again) == rewritten);
    }
    return 0;
}
