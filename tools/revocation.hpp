#pragma once
// Making an invalidation or deletion stick in a replicated bucket. nats-server (seen on 2.9.10)
// may store a refresh conditional on the revision before ours after ours was acknowledged: it
// checks the expected revision against what it has applied, not against writes still being
// replicated. So after each acknowledged write the key is read back through the stream leader,
// and while it is live again the write is repeated. The revocation counts once two writes in a
// row were acknowledged and each read back revoked: a stale refresh is accepted by the leader only
// before the first of them is applied, so it is applied before the second. The caller does the
// reading and writing; these steps decide what comes next.
#include <cstdint>

namespace vellgard {

enum class KeyState { Live, Revoked, Removed };

struct RevocationTally {
    int writes = 0;     // acknowledged writes
    int revived = 0;    // read-backs that found the key live again
    int conflicts = 0;  // writes refused because another write came in between
    std::uint64_t revision = 0;  // of the last acknowledged write
};

class RevocationSteps {
public:
    enum class Next { Write, Done, GiveUp };

    static constexpr int kMaxWrites = 10;
    static constexpr int kMaxConflicts = 20;

    // After reading the key's latest entry: write (again), stop, or give up past the bounds.
    // Removed (the key deleted by someone else) ends the work for an invalidation.
    Next after_read(KeyState state);
    // After a write: its revision when acknowledged, 0 when its revision check failed.
    void after_write(std::uint64_t revision);

    const RevocationTally& tally() const { return tally_; }

private:
    RevocationTally tally_;
    int confirmed_ = 0;          // our latest acknowledged writes in a row, each read back revoked
    bool just_written_ = false;  // the next read is the read-back of an acknowledged write
};

}  // namespace vellgard
