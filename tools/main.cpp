// vellgard-session: the operator's tool for the "sessions" bucket (create, inspect, invalidate,
// delete, prune, back up sessions). Blocking nats.c calls are fine here: one command, one process.
#include <charconv>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup.hpp"
#include "bucket_admin.hpp"
#include "config/config.hpp"
#include "config/iso_duration.hpp"
#include "jwks_command.hpp"
#include "nkey_seed.hpp"
#include "probe_command.hpp"
#include "session_commands.hpp"
#include "tool_nats.hpp"

namespace vellgard::tool {
namespace {

constexpr const char* kDefaultServer = "nats://" VELLGARD_NATS_HOST ":4222";

constexpr std::string_view kUsage =
    "Usage: vellgard-session [--server URL] COMMAND [ARGS] [OPTIONS]\n"
    "\n"
    "Manages the \"sessions\" key-value bucket.\n"
    "\n"
    "Commands:\n"
    "  init              create the bucket, or change its replicas and maximum age to those given\n"
    "  info              the bucket's replicas, stream leader and the service's read path\n"
    "  create USER       create a session for USER and print its id\n"
    "  show ID           print the stored value of a session\n"
    "  list              one line per stored session: id, username, valid, atime (tab-separated,\n"
    "                    \"-\" for a member that is missing)\n"
    "  invalidate ID     mark a session as not valid, until it stays so\n"
    "  delete ID         delete a session, until it stays so\n"
    "  put ID JSON       store a raw value under ID\n"
    "  prune             delete every session the service would refuse; counts by reason\n"
    "  revoke-user USER  invalidate every session of USER; prints how many\n"
    "  export            print every session as a JSON line: key and stored value\n"
    "  import FILE       store the sessions of an export\n"
    "  nkey              print a new user NKey: its seed, then its public key\n"
    "  jwks FILE...      print the JWK Set of the signing key files (no server needed)\n"
    "  probe URL         ask the service's metrics listener (/healthz, /readyz): status 0 on 200\n"
    "\n"
    "Options:\n"
    "  --server URL      NATS server (default " VELLGARD_NATS_HOST ":4222)\n"
    "  --replicas N      copies of the bucket kept in a cluster, for init (default 1 when created)\n"
    "  --max-age DUR     for init: keys not written for this ISO 8601 duration disappear (PT0S: never)\n"
    "  --config FILE     the service's configuration file, for prune and list --live\n"
    "  --dry-run         for prune: count, delete nothing\n"
    "  --force           for import: overwrite existing keys\n"
    "  --user USER       for list: only sessions of USER\n"
    "  --live            for list: only sessions the service would accept (needs --config)\n"
    "  --json            for list, show, info: one JSON object per line\n"
    "  -V, --version     print the version\n"
    "  -h, --help        print this help\n"
    "  --                ends the options: what follows are arguments, even if they start with \"--\"\n"
    "\n"
    "Environment: NATS_URL, NATS_USER, NATS_PASSWORD, NATS_CREDS, NATS_NKEY, NATS_CA, NATS_CERT,\n"
    "NATS_KEY as for the service; --server stands for NATS_URL.\n";

struct Options {
    std::optional<std::string> server;
    std::optional<int> replicas;
    std::optional<std::string> max_age;
    std::optional<std::string> config;
    std::optional<std::string> user;
    bool dry_run = false;
    bool force = false;
    bool live = false;
    bool json = false;
};

struct Command {
    std::string_view name;
    std::size_t arity;
    std::string_view options;  // those it takes besides --server
};

constexpr Command kCommands[] = {
    {"init", 0, "--replicas --max-age"}, {"info", 0, "--json"},
    {"create", 1, ""},                   {"show", 1, "--json"},
    {"list", 0, "--user --live --config --json"},
    {"invalidate", 1, ""},               {"delete", 1, ""},
    {"put", 2, ""},                      {"prune", 0, "--config --dry-run"},
    {"revoke-user", 1, ""},              {"export", 0, ""},
    {"import", 1, "--force"},            {"nkey", 0, ""},
};

struct UsageError {
    std::string message;
};

// Seconds of an ISO 8601 duration as the configuration file writes them, counted from now.
std::int64_t duration_seconds(const std::string& text) {
    const auto parsed = parse_iso_duration(text);
    if (const auto* error = std::get_if<DurationParseError>(&parsed)) {
        throw UsageError{"--max-age: " + to_message(*error)};
    }
    const Instant now = SystemClock().now();
    const auto end = add_to(std::get<IsoDuration>(parsed), OffsetDateTime{now, 0});
    if (!end || end->instant < now) throw UsageError{"--max-age: not a duration from now: " + text};
    const std::int64_t seconds = end->instant.seconds - now.seconds - (end->instant.nanos < now.nanos ? 1 : 0);
    // 0 means no limit: a positive duration below a second must not turn into that.
    if (seconds == 0 && end->instant != now) throw UsageError{"--max-age: less than a second: " + text};
    return seconds;
}

Auth load_auth(const std::optional<std::string>& path) {
    if (!path) throw UsageError{"--config FILE is needed"};
    auto loaded = load_config(*path);
    if (auto* message = std::get_if<std::string>(&loaded)) throw Failure{"cannot load " + *path + ": " + *message};
    return std::get<Config>(loaded).auth;
}

const Command* find_command(std::string_view name) {
    for (const auto& c : kCommands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Whether the command named first in args still needs an argument: an id may start with "--"
// (base64url), so a word that is no option fills the command's place before it is refused.
bool needs_argument(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const Command* command = find_command(args[0]);
    return command != nullptr && args.size() - 1 < command->arity;
}

int run(int argc, char** argv) {
    Options o;
    std::vector<std::string> args;
    std::vector<std::string> given;  // options given, for the check against the command
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view what) -> std::string {
            if (i + 1 >= argc) throw UsageError{std::string(arg) + " needs " + std::string(what)};
            return argv[++i];
        };
        if (options_ended) {
            args.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::cout << "vellgard-session " VELLGARD_VERSION "\n";
            return 0;
        }
        if (!args.empty() && !arg.starts_with("--")) {  // an argument of the command, "-" or not
            args.emplace_back(arg);
            continue;
        }
        if (arg == "--server") {
            o.server = value("a URL");
        } else if (arg.starts_with("--server=")) {
            o.server = std::string(arg.substr(9));
        } else if (arg == "--replicas") {
            const std::string text = value("a number");
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 5)
                throw UsageError{"--replicas needs a number from 1 to 5"};
            o.replicas = n;
        } else if (arg == "--max-age") {
            o.max_age = value("an ISO 8601 duration");
        } else if (arg == "--config") {
            o.config = value("a file");
        } else if (arg == "--user") {
            o.user = value("a user name");
        } else if (arg == "--dry-run") {
            o.dry_run = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--live") {
            o.live = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg.starts_with("-")) {
            if (!needs_argument(args)) throw UsageError{"unknown option " + std::string(arg)};
            args.emplace_back(arg);
            continue;
        } else {
            args.emplace_back(arg);
            continue;
        }
        if (arg != "--server" && !arg.starts_with("--server=")) given.emplace_back(arg);
    }
    if (args.empty()) throw UsageError{"no command"};
    if (args[0] == "jwks") return run_jwks_command(std::span(args).subspan(1));
    if (args[0] == "probe") return run_probe_command(std::span(args).subspan(1));

    const std::string& name = args[0];
    const Command* command = find_command(name);
    if (command == nullptr) throw UsageError{"unknown command " + name};
    if (args.size() - 1 != command->arity) throw UsageError{"wrong number of arguments for " + name};
    for (const auto& option : given) {
        if ((" " + std::string(command->options) + " ").find(" " + option + " ") == std::string::npos)
            throw UsageError{name + " takes no " + option};
    }
    if (name == "show" || name == "invalidate" || name == "delete" || name == "put") require_key(args[1]);

    if (name == "nkey") {
        const UserNkey key = new_user_nkey();
        if (key.seed.empty()) throw Failure{"cannot make a key"};
        std::cout << key.seed << '\n' << key.public_key << '\n';
        return 0;
    }
    InitRequest init;
    init.replicas = o.replicas;
    if (o.max_age) init.max_age_s = duration_seconds(*o.max_age);
    ListFilter filter{o.user, std::nullopt};
    if (o.live) filter.live = load_auth(o.config);
    std::optional<Auth> prune_auth;
    if (name == "prune") prune_auth = load_auth(o.config);

    // --server stands for NATS_URL; credentials and TLS still come from the environment.
    const auto settings = read_nats_settings(
        [&o](const char* variable) {
            return std::string_view(variable) == "NATS_URL" && o.server ? o.server : process_environment(variable);
        },
        kDefaultServer);
    if (const auto* error = std::get_if<StartupError>(&settings)) throw Failure{one_line(*error)};

    ToolNats nats;
    nats.open(std::get<NatsSettings>(settings));
    if (name == "init") init_bucket(nats, init);
    if (name == "info") print_info(nats, o.json);
    if (name == "create") create_session(nats, args[1]);
    if (name == "show") show_session(nats, args[1], o.json);
    if (name == "list") list_sessions(nats, filter, o.json);
    if (name == "invalidate") invalidate_command(nats, args[1]);
    if (name == "delete") delete_command(nats, args[1]);
    if (name == "put") put_session(nats, args[1], args[2]);
    if (name == "prune") prune_sessions(nats, *prune_auth, o.dry_run);
    if (name == "revoke-user") revoke_user(nats, args[1]);
    if (name == "export") export_sessions(nats);
    if (name == "import") import_sessions(nats, args[1], o.force);
    return 0;
}

}  // namespace
}  // namespace vellgard::tool

int main(int argc, char** argv) {
    using namespace vellgard::tool;
    try {
        return run(argc, argv);
    } catch (const UsageError& error) {
        std::cerr << "error: " << error.message << "\n\n" << kUsage;
        return 2;
    } catch (const Failure& failure) {
        std::cerr << "error: " << failure.message << '\n';
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
    }
    return 1;
}
