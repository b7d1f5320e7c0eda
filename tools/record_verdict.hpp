#pragma once
// What the service would make of a stored session value now: the service's own decision, sorted
// into the reasons the tool reports. Pure, with the clock passed in.
#include <optional>
#include <string_view>

#include "common/date_time.hpp"
#include "config/config.hpp"

namespace vellgard::tool {

// Why the service would refuse a record.
enum class Refusal { Invalid, Expired, Malformed, NotJson };

inline constexpr Refusal kRefusals[] = {Refusal::Invalid, Refusal::Expired, Refusal::Malformed, Refusal::NotJson};

// "invalid", "expired", "malformed", "not_json"
std::string_view refusal_name(Refusal refusal);

// Nothing when the service would accept the value.
std::optional<Refusal> refusal_of(std::string_view value, const Auth& auth, const Clock& clock);

}  // namespace vellgard::tool
