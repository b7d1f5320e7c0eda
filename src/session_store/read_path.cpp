/*
 * Permission is checked first, so the override lifts the replica rule but never forces direct
 * reads on a bucket that disallows them.
 */
#include "session_store/read_path.hpp"

namespace vellgard {

ReadPath choose_read_path(int replicas, bool allow_direct, bool direct_whenever_allowed) {
    if (!allow_direct) return ReadPath::Leader;
    if (replicas > 1 && !direct_whenever_allowed) return ReadPath::Leader;
    return ReadPath::Direct;
}

std::string_view read_path_name(ReadPath path) { return path == ReadPath::Direct ? "direct" : "leader"; }

}  // namespace vellgard
