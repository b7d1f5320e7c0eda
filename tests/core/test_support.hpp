#pragma once
// Clocks and a base64url reader for the tests of the request path.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "common/date_time.hpp"
#include "config/config.hpp"

namespace vellgard::testing {

// 2024-05-01T10:30:00Z: the decision tests' present.
inline constexpr Instant kDecisionNow{1714559400, 0};

// Idle 30 minutes, absolute 8 hours: with kDecisionNow, an atime of 10:00:00Z and a ctime of
// 02:30:00Z end exactly now.
inline Auth decision_auth() {
    Auth auth;
    auth.idle_timeout.minute = 30.0f;
    auth.absolute_timeout.hour = 8.0f;
    auth.vexor_psk = "psk";
    return auth;
}

struct FixedClock final : Clock {
    explicit FixedClock(Instant instant) : at(instant) {}
    Instant now() const override { return at; }
    Instant at;
};

// Answers the readings in order, then repeats the last one; counts the readings.
struct SequenceClock final : Clock {
    explicit SequenceClock(std::vector<Instant> answers) : readings(std::move(answers)) {}
    Instant now() const override {
        const std::size_t i = calls < readings.size() ? calls : readings.size() - 1;
        ++calls;
        return readings[i];
    }
    std::vector<Instant> readings;
    mutable std::size_t calls = 0;
};

// Decodes unpadded base64url through OpenSSL's standard decoder, independent of the encoder under test.
inline std::string base64url_decode(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    const std::size_t padding = (4 - standard.size() % 4) % 4;
    standard.append(padding, '=');
    std::string out(standard.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(standard.data()),
                                  static_cast<int>(standard.size()));
    if (n < 0) return "<invalid base64>";
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace vellgard::testing
