/*
 * Carries out the session commands of the tool against the bucket. Ids come from the caller or
 * from nats.keys(); a stored value is fetched, parsed with parse_session_value where its members
 * matter, and then printed, judged by refusal_of or handed to the revoking and deleting helpers.
 * Commands that choose what to invalidate or prune read through the stream leader, while the list
 * uses nats.value. Results go to stdout, and faults found here are thrown as Failure, which main
 * prints before exiting with 1.
 */
#include "session_commands.hpp"

#include <iostream>
#include <map>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "backup.hpp"
#include "printable_text.hpp"
#include "record_verdict.hpp"
#include "session_store/rfc3339.hpp"
#include "session_store/session_key.hpp"
#include "session_store/session_record.hpp"
#include "signing/base64url.hpp"
#include "sticky_writes.hpp"

namespace vellgard::tool {
namespace {

std::string new_session_id() {
    unsigned char bytes[16];  // 128 bits
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure{"cannot draw random bytes"};
    std::string id;
    append_base64url(id, bytes, sizeof bytes);
    return id;
}

// A member of the record for the tab-separated list: strings as they are, other values as JSON,
// "-" when absent; escaped (printable_text), so that no record can make a row or column of its own.
std::string member_text(const nlohmann::json& record, const char* name) {
    if (!record.is_object()) return "-";
    const auto it = record.find(name);
    if (it == record.end()) return "-";
    return printable_text(it->is_string() ? it->get<std::string>() : compact_json(*it));
}

// An absent member and a record that is no object both give JSON null, so callers can compare or
// print the result without checking first.
nlohmann::json member(const nlohmann::json& record, const char* name) {
    if (!record.is_object()) return nullptr;
    const auto it = record.find(name);
    return it == record.end() ? nlohmann::json() : *it;
}

// A missing or non-string username matches no user, not even the empty name; the comparison is
// exact, including case.
bool names_user(const nlohmann::json& record, const std::string& user) {
    const auto name = member(record, "username");
    return name.is_string() && name.get<std::string>() == user;
}

}  // namespace

void require_key(const std::string& id) {
    if (!is_valid_key(id)) throw Failure{"invalid session id: " + id};
}

void create_session(ToolNats& nats, const std::string& user) {
    const std::string now = format_atime(SystemClock().now());
    const nlohmann::json record = {{"atime", now}, {"ctime", now}, {"username", user}, {"valid", true}};
    const std::string value = compact_json(record);
    const std::string id = new_session_id();
    std::uint64_t revision = 0;
    // Create, unlike Put, fails when the key already holds a value, so a repeated id cannot
    // overwrite another session.
    nats.check(kvStore_Create(&revision, nats.bucket(), id.c_str(), value.data(), static_cast<int>(value.size())),
               "cannot create session");
    std::cout << id << '\n';
}

void show_session(ToolNats& nats, const std::string& id, bool json) {
    nats.bucket();  // for its message when the bucket is missing
    const LookupResult latest = nats.read_through_leader(id);
    if (!holds_value(latest)) throw Failure{"no session " + id};
    if (json) {
        // The line is put together as text because value_member supplies a finished member: for id
        // ab at revision 7 it starts {"id":"ab","revision":7, and the stored value follows.
        std::string line = R"({"id":)";
        append_json_string(line, id);
        line += R"(,"revision":)" + std::to_string(latest.entry.revision) + ",";
        std::cout << line << value_member(latest.entry.value) << "}\n";
    } else {
        std::cout << printable_text(latest.entry.value, Backslash::Keep) << '\n';
    }
}

void list_sessions(ToolNats& nats, const ListFilter& filter, bool json) {
    const SystemClock clock;
    for (const auto& id : nats.keys()) {
        const auto value = nats.value(id);
        // A key can lose its value between the listing and this read; such a session is left out.
        if (!value) continue;
        // A value that does not parse becomes null: it is still listed, with "-" in the columns or
        // null in the JSON, unless a filter drops it. With a user filter it never matches.
        const auto record = parse_session_value(*value).value_or(nlohmann::json());
        if (filter.user && !names_user(record, *filter.user)) continue;
        if (filter.live && refusal_of(*value, *filter.live, clock)) continue;
        if (json) {
            const nlohmann::json line = {{"id", id},
                                         {"username", member(record, "username")},
                                         {"valid", member(record, "valid")},
                                         {"atime", member(record, "atime")}};
            std::cout << compact_json(line) << '\n';
        } else {
            std::cout << printable_text(id) << '\t' << member_text(record, "username") << '\t' << member_text(record, "valid") << '\t'
                      << member_text(record, "atime") << '\n';
        }
    }
}

void invalidate_command(ToolNats& nats, const std::string& id) {
    nats.bucket();
    // Checked first so that an unknown id is an error; delete_command makes no such check.
    if (!holds_value(nats.read_through_leader(id))) throw Failure{"no session " + id};
    std::cout << "invalidated: " << tally_text(invalidate_session(nats, id)) << '\n';
}

void delete_command(ToolNats& nats, const std::string& id) {
    nats.bucket();
    std::cout << "deleted: " << tally_text(delete_session(nats, id)) << '\n';
}

void put_session(ToolNats& nats, const std::string& id, const std::string& value) {
    std::uint64_t revision = 0;
    // Stored without parsing and without a revision check, so it replaces whatever the key holds,
    // and text that is not JSON is accepted.
    nats.check(kvStore_Put(&revision, nats.bucket(), id.c_str(), value.data(), static_cast<int>(value.size())),
               "cannot store session " + id);
}

void prune_sessions(ToolNats& nats, const Auth& auth, bool dry_run) {
    const SystemClock clock;
    std::map<Refusal, int> deleted;
    int kept = 0;
    int changed = 0;  // written since it was read: left for the next run
    for (const auto& id : nats.keys()) {
        const LookupResult latest = nats.read_through_leader(id);
        if (!holds_value(latest)) continue;
        const auto refusal = refusal_of(latest.entry.value, auth, clock);
        if (!refusal) {
            ++kept;
        } else if (dry_run || delete_session_at(nats, id, latest.entry.revision)) {
            ++deleted[*refusal];
        } else {
            ++changed;
        }
    }
    std::cout << (dry_run ? "would delete" : "deleted");
    // Indexing the map adds a zero for a reason that never occurred, so every reason is printed,
    // as in "deleted invalid=0 expired=2 malformed=0 not_json=0 kept=5 changed=0".
    for (const Refusal r : kRefusals) std::cout << ' ' << refusal_name(r) << '=' << deleted[r];
    std::cout << " kept=" << kept << " changed=" << changed << '\n';
}

void revoke_user(ToolNats& nats, const std::string& user) {
    constexpr int kMaxPasses = 10;
    int total = 0;
    // A session created during a pass may be missed by it; the next pass finds it.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        int found = 0;
        for (const auto& id : nats.keys()) {
            // Through the leader: a lagging replica could show a session just invalidated as valid.
            const LookupResult latest = nats.read_through_leader(id);
            if (!holds_value(latest)) continue;
            const auto record = parse_session_value(latest.entry.value);
            // Only the boolean false counts as already invalidated. A record whose valid is
            // missing or is the string "false" is invalidated as well, because neither equals JSON
            // false.
            if (!record || !names_user(*record, user) || member(*record, "valid") == false) continue;
            invalidate_session(nats, id);
            ++found;
        }
        total += found;
        // The first pass never ends the loop, so the keys are listed at least twice. Passes that
        // find 3, 1 and 0 sessions stop after the third with a total of 4; kMaxPasses bounds the
        // work when new sessions keep appearing.
        if (found == 0 && pass > 0) break;
    }
    std::cout << "invalidated " << total << " sessions\n";
}

}  // namespace vellgard::tool
