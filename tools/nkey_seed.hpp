#pragma once
// New user NKeys for the tool's `nkey` command; the text forms come from the NATS layer's codec.
#include "nats/nkey.hpp"

namespace vellgard::tool {

using vellgard::user_nkey_from;
using vellgard::UserNkey;

// A new user NKey from 32 random bytes; an empty result when no randomness or key is available.
UserNkey new_user_nkey();

}  // namespace vellgard::tool
