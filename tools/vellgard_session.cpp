// vellgard-session: the operator's tool for the "sessions" bucket (create, inspect, invalidate,
// delete sessions). Blocking nats.c calls are fine here: one command, one process.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "jwks_command.hpp"
#include "common/date_time.hpp"
#include "session_store/nats_reply.hpp"
#include "session_store/nats_settings.hpp"
#include "session_store/read_path.hpp"
#include "session_store/revocation.hpp"
#include "session_store/rfc3339.hpp"
#include "session_store/session_key.hpp"

namespace {

// VELLGARD_NATS_HOST must be a macro that expands to a string literal, since the three adjacent
// literals are joined at compile time.
constexpr const char* kDefaultServer = "nats://" VELLGARD_NATS_HOST ":4222";
// cmd_init and cmd_info spell out the stream name KV_sessions, so a new bucket name has to be
// changed there as well.
constexpr const char* kBucket = "sessions";

// Goes to standard output for --help and to standard error after a usage error. The argument
// counts shown here have to agree with kCommands in run.
constexpr std::string_view kUsage =
    "Usage: vellgard-session [--server URL] COMMAND [ARGS]\n"
    "\n"
    "Manages the \"sessions\" key-value bucket.\n"
    "\n"
    "Commands:\n"
    "  init              create the bucket if it is missing\n"
    "  info              the bucket's replicas, stream leader and the service's read path\n"
    "  create USER       create a session for USER and print its id\n"
    "  show ID           print the stored value of a session\n"
    "  list              one line per live session: id, username, valid, atime\n"
    "  invalidate ID     mark a session as not valid, until it stays so\n"
    "  delete ID         delete a session, until it stays so\n"
    "  put ID JSON       store a raw value under ID\n"
    "  jwks FILE...      print the JWK Set of the signing key files (no server needed)\n"
    "\n"
    "Options:\n"
    "  --server URL      NATS server (default " VELLGARD_NATS_HOST ":4222)\n"
    "  --replicas N      copies of the bucket kept in a cluster, for init (default 1)\n"
    "  -h, --help        print this help\n";

// A failed command: its message for "error: ...".
struct Failure {
    std::string message;
};

// Puts the operation before the library's reason, as in "cannot list keys: <reason>".
std::string nats_text(natsStatus status, const std::string& what) {
    return what + ": " + vellgard::nats_error_text(status);
}

// Flattens an error and its causes into one line: text "a" with causes "b" and "c" gives "a: b:
// c".
std::string startup_text(const vellgard::StartupError& error) {
    std::string text = error.text;
    for (const auto& cause : error.causes) text += ": " + cause;
    return text;
}

void check(natsStatus status, const std::string& what) {
    if (status != NATS_OK) throw Failure{nats_text(status, what)};
}

// The connection, JetStream context and (once opened) the bucket, released in reverse order.
struct Nats {
    natsConnection* connection = nullptr;
    jsCtx* js = nullptr;
    kvStore* kv = nullptr;

    Nats() = default;
    // Kept apart from the constructor so that a throw in here still finds a complete object: the
    // destructor then runs and releases a connection that was already made. Each later call on
    // this struct needs open to have succeeded.
    void open(const vellgard::NatsSettings& settings) {
        natsOptions* options = nullptr;
        natsStatus s = natsOptions_Create(&options);
        if (s == NATS_OK) {
            if (auto error = vellgard::apply_nats_settings(settings, options)) {
                // The throw leaves before the common destroy below, so the options are released on
                // this path too.
                natsOptions_Destroy(options);
                throw Failure{startup_text(*error)};
            }
        }
        if (s == NATS_OK) s = natsOptions_SetTimeout(options, 5000);
        if (s == NATS_OK) s = natsConnection_Connect(&connection, options);
        // Destroyed before check, which throws when the connection failed.
        natsOptions_Destroy(options);
        check(s, "cannot connect to " + settings.shown);
        jsOptions js_options;
        jsOptions_Init(&js_options);
        // In milliseconds, like the connection time-out above: a JetStream call waits at most five
        // seconds for its answer.
        js_options.Wait = 5000;
        check(natsConnection_JetStream(&js, connection, &js_options), "cannot create the JetStream context");
    }
    // Each handle may still be null, as when open failed or the command never needed the bucket.
    ~Nats() {
        if (kv != nullptr) kvStore_Destroy(kv);
        if (js != nullptr) jsCtx_Destroy(js);
        if (connection != nullptr) natsConnection_Destroy(connection);
    }
    Nats(const Nats&) = delete;
    Nats& operator=(const Nats&) = delete;

    // Opens the handle once and reuses it. cmd_init does not go through here, because a missing
    // bucket is an error in this method and the normal case there.
    kvStore* bucket() {
        if (kv == nullptr) {
            const natsStatus s = js_KeyValue(&kv, js, kBucket);
            if (s == NATS_NOT_FOUND) throw Failure{"bucket sessions not found (run: vellgard-session init)"};
            check(s, "cannot open bucket sessions");
        }
        return kv;
    }
};

// An owned copy of a live value with the stream sequence it was stored at, independent of the NATS
// message it came from.
struct Entry {
    std::string value;
    std::uint64_t revision = 0;
};

// The key's latest entry as the stream leader has it: the stream's get-message API, which a
// follower never answers (a direct get may come from a follower that lags the acknowledged writes).
vellgard::LookupResult read_through_leader(Nats& nats, const std::string& id) {
    const std::string subject = std::string("$JS.API.STREAM.MSG.GET.KV_") + kBucket;
    // For id "abc" the request is {"last_by_subj":"$KV.sessions.abc"}. The id goes in without JSON
    // escaping; cmd_show, cmd_invalidate and cmd_delete pass it through require_key first.
    const std::string request = std::string(R"({"last_by_subj":"$KV.)") + kBucket + "." + id + "\"}";
    natsMsg* reply = nullptr;
    const natsStatus s = natsConnection_Request(&reply, nats.connection, subject.c_str(), request.data(),
                                                static_cast<int>(request.size()), 5000);
    if (s != NATS_OK) throw Failure{nats_text(s, "cannot read session " + id)};
    vellgard::nats_reply::ReplyParts parts;
    const char* value = nullptr;
    // The status and description are set only when the reply carries a Status header; the
    // description is not looked for without one.
    if (natsMsgHeader_Get(reply, "Status", &value) == NATS_OK && value != nullptr) {
        parts.status = value;
        if (natsMsgHeader_Get(reply, "Description", &value) == NATS_OK && value != nullptr) parts.description = value;
    }
    // The data pointer can be null for an empty body, and a string_view must not be built from
    // null with a length taken separately, so an empty literal takes its place.
    parts.data = std::string_view(natsMsg_GetData(reply) ? natsMsg_GetData(reply) : "",
                                  static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    // parts.data is a view into reply, so the decoding has to happen before the message is
    // destroyed.
    vellgard::LookupResult result = vellgard::nats_reply::lookup_from_stream_get(id, parts);
    natsMsg_Destroy(reply);
    // Only Failed throws here. NotFound is returned, because a missing key is an ordinary answer
    // for the revocation loop.
    if (result.status == vellgard::LookupResult::Status::Failed) {
        throw Failure{"cannot read session " + id + ": " + result.error};
    }
    return result;
}

// The status is tested first, since the entry means something only when one was found; a delete or
// purge marker is found but holds no value.
bool holds_value(const vellgard::LookupResult& latest) {
    return latest.status == vellgard::LookupResult::Status::Found && latest.entry.operation == vellgard::Operation::Put;
}

// Treats a key that never existed and one whose latest entry is a marker alike: both are "no
// session". The read goes through the leader, so a write acknowledged just before is seen.
Entry get_entry(Nats& nats, const std::string& id) {
    nats.bucket();  // for its message when the bucket is missing
    const vellgard::LookupResult latest = read_through_leader(nats, id);
    if (!holds_value(latest)) throw Failure{"no session " + id};
    return Entry{latest.entry.value, latest.entry.revision};
}

// run calls this before it connects, so a malformed id fails without a server; the commands repeat
// it for themselves before they build a subject from the id.
void require_key(const std::string& id) {
    if (!vellgard::is_valid_key(id)) throw Failure{"invalid session id: " + id};
}

// Makes a 22-character id from 16 random bytes. Base64 turns 16 bytes into 24 characters, the last
// two of them padding: five groups of three bytes give 20 characters and the one byte left over
// gives 2 more.
std::string new_session_id() {
    unsigned char bytes[16];  // 128 bits
    // RAND_bytes returns 1 only on success; with another result the buffer must not be used as an
    // id.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure{"cannot draw random bytes"};
    // EVP_EncodeBlock writes 24 characters and a terminating zero, 25 bytes in all, so 32 are
    // enough. Drawing more random bytes means enlarging this buffer.
    unsigned char text[32];
    const int n = EVP_EncodeBlock(text, bytes, sizeof bytes);
    std::string id;
    for (int i = 0; i < n; ++i) {
        const char c = static_cast<char>(text[i]);
        if (c == '=') break;
        // Swaps the two base64 characters + and / for - and _, the URL-safe alphabet. An id can
        // therefore begin with "-", which the argument parsing in run allows for.
        id.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return id;
}

std::string now_text() { return vellgard::format_atime(vellgard::SystemClock().now()); }

// nlohmann throws when a string is not valid UTF-8, which a user name from the command line may
// be; the exception becomes a Failure that says what was being done.
std::string dump(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw Failure{std::string("cannot write JSON: ") + e.what()};
    }
}

// Can be run again on an existing bucket: it is opened, and direct get is turned on if it was off.
// `replicas` counts only when the bucket is created here; an existing one keeps its number of
// copies.
void cmd_init(Nats& nats, int replicas) {
    kvStore* kv = nullptr;
    natsStatus s = js_KeyValue(&kv, nats.js, kBucket);
    // Only a missing bucket leads to creation. Another error stays in s and is thrown by the check
    // below, which also covers a failed creation.
    if (s == NATS_NOT_FOUND) {
        kvConfig config;
        kvConfig_Init(&config);
        config.Bucket = kBucket;
        // One entry per key is kept, so a new put or delete marker replaces the one before it.
        config.History = 1;
        config.StorageType = js_FileStorage;
        config.Replicas = replicas;
        s = js_CreateKeyValue(&kv, nats.js, &config);
    }
    check(s, "cannot create bucket sessions");
    kvStore_Destroy(kv);

    // Lookups read the latest entry by direct get, which the stream must allow.
    jsStreamInfo* info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    check(js_GetStreamInfo(&info, nats.js, "KV_sessions", nullptr, &js_error), "cannot read stream KV_sessions");
    if (!info->Config->AllowDirect) {
        // A shallow copy: its pointers still belong to info, so info must live until the update
        // has been sent. Starting from the present configuration keeps the other settings as they
        // are.
        jsStreamConfig config = *info->Config;
        config.AllowDirect = true;
        jsStreamInfo* updated = nullptr;
        s = js_UpdateStream(&updated, nats.js, &config, nullptr, &js_error);
        jsStreamInfo_Destroy(updated);
    }
    // Released before the check, which may throw. s is still NATS_OK from above when no update was
    // needed.
    jsStreamInfo_Destroy(info);
    check(s, "cannot allow direct get on stream KV_sessions");
    std::cout << "bucket sessions ready\n";
}

// What the service makes of the bucket when it starts: the read path follows from the replica
// count and direct access (choose_read_path), so this shows the operator which one it takes.
void cmd_info(Nats& nats) {
    // Called only for its clear message when the bucket is missing; the handle itself is not used
    // here.
    nats.bucket();
    jsStreamInfo* info = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    check(js_GetStreamInfo(&info, nats.js, "KV_sessions", nullptr, &js_error), "cannot read stream KV_sessions");
    const int replicas = static_cast<int>(info->Config->Replicas);
    const bool allow_direct = info->Config->AllowDirect;
    // A server outside a cluster reports no cluster part, and a cluster may have no leader for the
    // moment; both show as "-". The name points into info, so it is printed before info is
    // destroyed.
    const char* leader = info->Cluster != nullptr && info->Cluster->Leader != nullptr && *info->Cluster->Leader != '\0'
                             ? info->Cluster->Leader
                             : "-";
    // A replica count below 1 is shown as 1, while choose_read_path gets the number as the server
    // reported it.
    std::cout << "bucket " << kBucket << '\n'
              << "replicas " << (replicas < 1 ? 1 : replicas) << '\n'
              << "allow_direct " << (allow_direct ? "true" : "false") << '\n'
              << "stream_leader " << leader << '\n'
              << "read_path " << vellgard::read_path_name(vellgard::choose_read_path(replicas, allow_direct)) << '\n';
    jsStreamInfo_Destroy(info);
}

// Stores a new valid session whose creation and access times are the same instant. The id is
// printed only after the store succeeded, so a caller who reads it from the output has a session
// behind it.
void cmd_create(Nats& nats, const std::string& user) {
    const std::string now = now_text();
    // Each inner list is a pair that starts with a string, so nlohmann builds an object from them
    // and not an array.
    const nlohmann::json record = {{"atime", now}, {"ctime", now}, {"username", user}, {"valid", true}};
    const std::string value = dump(record);
    const std::string id = new_session_id();
    std::uint64_t revision = 0;
    // Create, unlike Put, fails when the key already holds a live value, so an id drawn twice
    // could not overwrite a session.
    check(kvStore_Create(&revision, nats.bucket(), id.c_str(), value.data(), static_cast<int>(value.size())),
          "cannot create session");
    std::cout << id << '\n';
}

// Prints the stored bytes as they are, without parsing, so a value that is not JSON can be
// inspected too.
void cmd_show(Nats& nats, const std::string& id) {
    require_key(id);
    std::cout << get_entry(nats, id).value << '\n';
}

// Gives one column of the list. Strings come without quotes and other values as JSON: for
// {"username":"ann","valid":true} the columns are ann and true, and "-" for the missing atime.
std::string member_text(const nlohmann::json& record, const char* name) {
    if (!record.is_object()) return "-";
    const auto it = record.find(name);
    if (it == record.end()) return "-";
    return it->is_string() ? it->get<std::string>() : dump(*it);
}

// Fetches the key names first and then each value by a request of its own, so the lines are not a
// snapshot of one moment. An empty bucket prints nothing and counts as success.
void cmd_list(Nats& nats) {
    kvKeysList keys{};
    const natsStatus s = kvStore_Keys(&keys, nats.bucket(), nullptr);
    if (s == NATS_NOT_FOUND) return;  // no live keys
    check(s, "cannot list keys");
    try {
        for (int i = 0; i < keys.Count; ++i) {
            const std::string id = keys.Keys[i];
            kvEntry* entry = nullptr;
            if (kvStore_Get(&entry, nats.bucket(), id.c_str()) != NATS_OK) continue;  // deleted meanwhile
            const std::string_view value(static_cast<const char*>(kvEntry_Value(entry)),
                                         static_cast<std::size_t>(kvEntry_ValueLen(entry)));
            // A value that is not JSON parses to a discarded value instead of throwing; its line
            // still appears, with "-" in the three columns.
            const nlohmann::json record = nlohmann::json::parse(value, nullptr, false);
            // The view above points into the entry, so the entry may go only after the parse,
            // which copies what it needs.
            kvEntry_Destroy(entry);
            std::cout << id << '\t' << member_text(record, "username") << '\t' << member_text(record, "valid") << '\t'
                      << member_text(record, "atime") << '\n';
        }
    } catch (...) {
        // The key list is a C structure with no destructor, so it is freed by hand before a
        // Failure, for instance from dump, travels on.
        kvKeysList_Destroy(&keys);
        throw;
    }
    kvKeysList_Destroy(&keys);
}

// Reads and writes until the revocation sticks (see revocation.hpp). state(latest) judges the
// entry read; write(latest) stores the revocation over it and returns the new revision, or 0
// when another write came in between.
template <class State, class Write>
vellgard::RevocationTally make_revocation_stick(Nats& nats, const std::string& id, State state, Write write) {
    vellgard::RevocationSteps steps;
    // Each pass reads before it decides, so a write is judged by what the leader holds afterwards
    // and not by its acknowledgement.
    for (;;) {
        const vellgard::LookupResult latest = read_through_leader(nats, id);
        switch (steps.after_read(state(latest))) {
        case vellgard::RevocationSteps::Next::Done:
            return steps.tally();
        case vellgard::RevocationSteps::Next::GiveUp: {
            const auto& t = steps.tally();
            // The counts go into the message because the session may still be live at this point,
            // and the operator has to know that.
            throw Failure{"session " + id + " not revoked for sure after " + std::to_string(t.writes) + " writes (" +
                          std::to_string(t.revived) + " revived, " + std::to_string(t.conflicts) + " conflicts)"};
        }
        case vellgard::RevocationSteps::Next::Write:
            // Leaves the switch, not the loop; the write follows right below.
            break;
        }
        // A 0 from write is passed on as well, so that the steps learn of a conflict.
        steps.after_write(write(latest));
    }
}

void print_revocation(const char* what, const vellgard::RevocationTally& r) {
    std::cout << what << ": writes=" << r.writes << " revived=" << r.revived << " conflicts=" << r.conflicts
              << " revision=" << r.revision << '\n';
}

// Publishes a message into the bucket's stream; the revision it got, 0 when the expected revision
// was not the latest any more.
std::uint64_t publish(Nats& nats, natsMsg* msg, std::uint64_t expected, const std::string& id) {
    // Takes over msg and destroys it whatever the outcome, so the caller must not use it
    // afterwards.
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.ExpectLastSubjectSeq = expected;  // 0: unconditional
    jsPubAck* ack = nullptr;
    jsErrCode js_error = static_cast<jsErrCode>(0);
    const natsStatus s = js_PublishMsg(&ack, nats.js, msg, &options, &js_error);
    natsMsg_Destroy(msg);
    // Only a write that lost the race on `expected` turns into 0; other errors throw. Stream
    // sequences start at 1, so 0 is never a real revision.
    if (s != NATS_OK && js_error == JSStreamWrongLastSequenceErr) return 0;
    check(s, "cannot update session " + id);
    const std::uint64_t revision = ack->Sequence;
    jsPubAck_Destroy(ack);
    return revision;
}

// Builds a put for the key's subject, such as $KV.sessions.abc for id "abc". The caller owns the
// message until it hands it to publish.
natsMsg* bucket_message(const std::string& id, const std::string& value) {
    natsMsg* msg = nullptr;
    const std::string subject = std::string("$KV.") + kBucket + "." + id;
    check(natsMsg_Create(&msg, subject.c_str(), nullptr, value.data(), static_cast<int>(value.size())),
          "cannot build message");
    return msg;
}

void cmd_invalidate(Nats& nats, const std::string& id) {
    require_key(id);
    // Makes an unknown id fail with "no session" at the start. If the session disappears later,
    // during the loop, the state is Removed and not an error of this kind.
    get_entry(nats, id);  // a session that exists
    const auto state = [](const vellgard::LookupResult& latest) {
        if (!holds_value(latest)) return vellgard::KeyState::Removed;  // deleted meanwhile
        const nlohmann::json record = nlohmann::json::parse(latest.entry.value, nullptr, false);
        if (!record.is_object()) return vellgard::KeyState::Live;  // refused below
        const auto valid = record.find("valid");
        // Only the JSON value false is revoked. A record without "valid", or with null, 0 or
        // "false" there, is live and will be rewritten.
        return valid != record.end() && *valid == false ? vellgard::KeyState::Revoked : vellgard::KeyState::Live;
    };
    const auto write = [&](const vellgard::LookupResult& latest) -> std::uint64_t {
        // Parsed again from the entry just read, so the other members of the newest record are
        // carried over and only "valid" changes.
        nlohmann::json record = nlohmann::json::parse(latest.entry.value, nullptr, false);
        if (!record.is_object()) throw Failure{"session " + id + " does not hold a JSON object"};
        record["valid"] = false;
        // Only over the revision just read, so a concurrent change is not lost.
        return publish(nats, bucket_message(id, dump(record)), latest.entry.revision, id);
    };
    print_revocation("invalidated", make_revocation_stick(nats, id, state, write));
}

// Does not ask that the session exist, unlike cmd_invalidate: a key without a live value already
// counts as Revoked.
void cmd_delete(Nats& nats, const std::string& id) {
    require_key(id);
    nats.bucket();
    const auto write = [&](const vellgard::LookupResult&) -> std::uint64_t {
        natsMsg* msg = bucket_message(id, "");
        check(natsMsgHeader_Set(msg, "KV-Operation", "DEL"), "cannot build message");
        // With 0 the marker is written over whatever is there. Nothing from the old record has to
        // be kept, so a concurrent change need not be read first.
        return publish(nats, msg, 0, id);
    };
    const auto state = [](const vellgard::LookupResult& latest) {
        return holds_value(latest) ? vellgard::KeyState::Live : vellgard::KeyState::Revoked;
    };
    print_revocation("deleted", make_revocation_stick(nats, id, state, write));
}

// Stores the argument byte for byte, with no check that it is JSON, and replaces a present value
// without comparing revisions.
void cmd_put(Nats& nats, const std::string& id, const std::string& value) {
    require_key(id);
    std::uint64_t revision = 0;
    check(kvStore_Put(&revision, nats.bucket(), id.c_str(), value.data(), static_cast<int>(value.size())),
          "cannot store session " + id);
}

// Returns exit status 2, which sets a wrong command line apart from a command that failed, for
// which main returns 1.
int usage_error(const std::string& message) {
    std::cerr << "error: " << message << "\n\n" << kUsage;
    return 2;
}

// Parses the whole command line before it reads settings or connects, so usage errors need no
// server. The options may stand before or after the command.
int run(int argc, char** argv) {
    std::optional<std::string> server;
    int replicas = 1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--server") {
            if (i + 1 >= argc) return usage_error("--server needs a URL");
            server = argv[++i];
        } else if (arg.starts_with("--server=")) {
            // 9 is the length of "--server=".
            server = std::string(arg.substr(9));
        } else if (arg == "--replicas") {
            if (i + 1 >= argc) return usage_error("--replicas needs a number");
            const std::string_view value = argv[++i];
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), replicas);
            // The whole text must be a number: "3x" stops at the x and is refused, as are an empty
            // text, 0 and 6.
            if (ec != std::errc() || end != value.data() + value.size() || replicas < 1 || replicas > 5)
                return usage_error("--replicas needs a number from 1 to 5");
        } else if (arg.starts_with("-") && args.empty()) {
            // Unknown options are refused only before the command. After it a text that begins
            // with "-" is an argument, since a session id may begin that way.
            return usage_error("unknown option " + std::string(arg));
        } else {
            args.emplace_back(arg);
        }
    }
    if (args.empty()) return usage_error("no command");
    // Handled before the table and the settings, because it takes a varying number of files and
    // needs no connection.
    if (args[0] == "jwks") return run_jwks_command(std::span(args).subspan(1));

    struct Command {
        std::string_view name;
        // Counts the arguments after the command's name, so put with its id and value has 2.
        std::size_t arity;
    };
    static constexpr Command kCommands[] = {{"init", 0},       {"info", 0},   {"create", 1}, {"show", 1},
                                            {"list", 0},       {"invalidate", 1}, {"delete", 1}, {"put", 2}};
    const std::string& name = args[0];
    const Command* command = nullptr;
    for (const auto& c : kCommands) {
        if (c.name == name) command = &c;
    }
    if (command == nullptr) return usage_error("unknown command " + name);
    if (args.size() - 1 != command->arity) return usage_error("wrong number of arguments for " + name);

    // The first argument is a session id for each command that takes one, except create, where it
    // is a user name.
    if (command->arity > 0 && name != "create") require_key(args[1]);

    // --server stands for NATS_URL; credentials and TLS still come from the environment.
    const auto settings = vellgard::read_nats_settings(
        [&server](const char* name) {
            return std::string_view(name) == "NATS_URL" && server ? server : vellgard::process_environment(name);
        },
        kDefaultServer);
    if (auto* error = std::get_if<vellgard::StartupError>(&settings)) throw Failure{startup_text(*error)};

    // Lives until run returns or throws, so the connection is released after a failed command too.
    Nats nats;
    nats.open(std::get<vellgard::NatsSettings>(settings));
    // name was found in kCommands, so exactly one of these tests holds. A command added to the
    // table needs a line here, or it would connect and do nothing.
    if (name == "init") cmd_init(nats, replicas);
    if (name == "info") cmd_info(nats);
    if (name == "create") cmd_create(nats, args[1]);
    if (name == "show") cmd_show(nats, args[1]);
    if (name == "list") cmd_list(nats);
    if (name == "invalidate") cmd_invalidate(nats, args[1]);
    if (name == "delete") cmd_delete(nats, args[1]);
    if (name == "put") cmd_put(nats, args[1], args[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        std::cerr << "error: " << failure.message << '\n';
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
    }
    return 1;
}
