#pragma once
// How lookups read a key's latest entry, chosen once from the bucket's stream configuration.
#include <string_view>

namespace vellgard {

enum class ReadPath {
    Direct,  // the server's direct-get API: any replica answers, from what it has applied
    Leader,  // the stream's get-message API: the stream leader answers
};

// A bucket kept on more than one server is read through its stream leader, whatever it allows: a
// follower answers a direct get from what it has applied, which lags the acknowledged writes, and
// a revoked session would be accepted again. A single copy is read by direct get when allowed.
// `direct_whenever_allowed` drops the replica rule; benchmarks use it to compare the two paths.
ReadPath choose_read_path(int replicas, bool allow_direct, bool direct_whenever_allowed = false);

// "direct" or "leader", as the operator's tool shows it.
std::string_view read_path_name(ReadPath path);

}  // namespace vellgard
