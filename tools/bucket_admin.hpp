#pragma once
// Creating the bucket, changing its replicas and age limit in place, and describing it.
#include <cstdint>
#include <optional>

#include "tool_nats.hpp"

namespace vellgard::tool {

struct InitRequest {
    std::optional<int> replicas;              // only what was asked is compared and changed
    std::optional<std::int64_t> max_age_s;    // seconds; 0 for no limit
};

// Creates the bucket, or brings an existing one to what was asked and prints each change
// ("replicas 1 -> 3"), waiting (bounded) until new replicas are current. A change the server
// refuses is a Failure naming it.
void init_bucket(ToolNats& nats, const InitRequest& request);

void print_info(ToolNats& nats, bool json);

}  // namespace vellgard::tool
