/*
 * Revokes sessions by writing and then reading back through the stream leader until
 * RevocationSteps is satisfied with what was read. Each public function supplies two callbacks,
 * one that judges the entry read and one that writes over it, and make_revocation_stick alternates
 * them. A write's acknowledgement never ends the loop; only the verdict on a later read does.
 */
#include "sticky_writes.hpp"

#include <nlohmann/json.hpp>

#include "session_store/session_record.hpp"

namespace vellgard::tool {
namespace {

// Reads and writes until the revocation sticks. state(latest) judges the entry read; write(latest)
// stores the revocation over it and returns the new revision, or 0 when another write came in
// between. `steps` may already hold a first write.
template <class State, class Write>
RevocationTally make_revocation_stick(ToolNats& nats, const std::string& id, State state, Write write,
                                      RevocationSteps steps = {}) {
    for (;;) {
        const LookupResult latest = nats.read_through_leader(id);
        switch (steps.after_read(state(latest))) {
        case RevocationSteps::Next::Done:
            return steps.tally();
        case RevocationSteps::Next::GiveUp:
            throw Failure{"session " + id + " not revoked for sure after " + tally_text(steps.tally())};
        case RevocationSteps::Next::Write:
            break;
        }
        steps.after_write(write(latest));
    }
}

KeyState deletion_state(const LookupResult& latest) {
    return holds_value(latest) ? KeyState::Live : KeyState::Revoked;
}

}  // namespace

std::string tally_text(const RevocationTally& t) {
    return "writes=" + std::to_string(t.writes) + " revived=" + std::to_string(t.revived) +
           " conflicts=" + std::to_string(t.conflicts) + " revision=" + std::to_string(t.revision);
}

RevocationTally invalidate_session(ToolNats& nats, const std::string& id) {
    const auto state = [](const LookupResult& latest) {
        if (!holds_value(latest)) return KeyState::Removed;  // deleted meanwhile
        const auto record = parse_session_value(latest.entry.value);
        if (!record || !record->is_object()) return KeyState::Live;  // refused below
        const auto valid = record->find("valid");
        // Only a JSON false counts as revoked: with "valid" missing, null, 0 or the string "false"
        // the session is still live and gets written.
        return valid != record->end() && *valid == false ? KeyState::Revoked : KeyState::Live;
    };
    const auto write = [&](const LookupResult& latest) -> std::uint64_t {
        auto record = parse_session_value(latest.entry.value);
        if (!record || !record->is_object()) throw Failure{"session " + id + " does not hold a JSON object"};
        (*record)["valid"] = false;
        // A change between the read and this write makes publish return 0, and a further pass
        // edits the newer record unless the steps give up.
        return nats.publish(id, compact_json(*record), false, latest.entry.revision);
    };
    return make_revocation_stick(nats, id, state, write);
}

RevocationTally delete_session(ToolNats& nats, const std::string& id) {
    const auto write = [&](const LookupResult&) { return nats.publish(id, "", true, 0); };
    return make_revocation_stick(nats, id, deletion_state, write);
}

std::optional<RevocationTally> delete_session_at(ToolNats& nats, const std::string& id, std::uint64_t revision) {
    // `revision` must not be 0 here, since publish takes 0 as unconditional.
    const std::uint64_t first = nats.publish(id, "", true, revision);
    // 0 means the key has moved past `revision`, so nothing was written.
    if (first == 0) return std::nullopt;
    RevocationSteps steps;
    // Feeds the write just made into the steps in the loop's own order, read then write, before
    // the loop reads it back.
    steps.after_read(KeyState::Live);
    steps.after_write(first);
    const auto write = [&](const LookupResult&) { return nats.publish(id, "", true, 0); };
    return make_revocation_stick(nats, id, deletion_state, write, steps);
}

}  // namespace vellgard::tool
