#pragma once
// Invalidations and deletions that stick in a replicated bucket (see revocation.hpp): written,
// read back through the stream leader, and written again until the steps are satisfied.
#include <cstdint>
#include <optional>
#include <string>

#include "revocation.hpp"
#include "tool_nats.hpp"

namespace vellgard::tool {

// "valid" set to false in the session's record, each write only over the revision just read so a
// concurrent change is not lost. A Failure when the value is not a JSON object.
RevocationTally invalidate_session(ToolNats& nats, const std::string& id);

// A delete marker for the key.
RevocationTally delete_session(ToolNats& nats, const std::string& id);

// The same, but only when the key's latest revision is still `revision`: nothing (the key left
// alone) when it was written since.
std::optional<RevocationTally> delete_session_at(ToolNats& nats, const std::string& id, std::uint64_t revision);

// "writes=2 revived=0 conflicts=0 revision=17"
std::string tally_text(const RevocationTally& tally);

}  // namespace vellgard::tool
