/*
 * Counts confirmed writes as the caller alternates after_read and after_write, with just_written_
 * tying a read to the write before it. A key already revoked at the first read still gets Write,
 * since that read confirms nothing.
 */
#include "revocation.hpp"

namespace vellgard {

RevocationSteps::Next RevocationSteps::after_read(KeyState state) {
    if (state == KeyState::Removed) return Next::Done;
    if (state == KeyState::Revoked) {
        if (just_written_) ++confirmed_;
    } else {
        if (just_written_) ++tally_.revived;
        confirmed_ = 0;
    }
    just_written_ = false;
    if (confirmed_ >= 2) return Next::Done;
    if (tally_.writes >= kMaxWrites || tally_.conflicts >= kMaxConflicts) return Next::GiveUp;
    return Next::Write;
}

void RevocationSteps::after_write(std::uint64_t revision) {
    if (revision == 0) {
        ++tally_.conflicts;
        confirmed_ = 0;
        return;
    }
    ++tally_.writes;
    tally_.revision = revision;
    just_written_ = true;
}

}  // namespace vellgard
