// vellgard-session: the operator's tool for the "sessions" bucket (create, inspect, invalidate,
// delete, prune, back up sessions). Blocking nats.c calls are fine here: one command, one process.
#include <getopt.h>

#include <charconv>
#include <cstdint>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backup.hpp"
#include "bucket_admin.hpp"
#include "check_command.hpp"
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
    "  check             whether the service would start with its configuration file (--config,\n"
    "                    default /etc/auth/config.yml) and environment: \"ok\", or each fault\n"
    "                    (no server needed)\n"
    "\n"
    "Options:\n"
    "  --server URL      NATS server (default " VELLGARD_NATS_HOST ":4222)\n"
    "  --replicas N      copies of the bucket kept in a cluster, for init (default 1 when created)\n"
    "  --max-age DUR     for init: keys not written for this ISO 8601 duration disappear (PT0S: never)\n"
    "  --config FILE     the service's configuration file, for prune, list --live and check\n"
    "  --env-file FILE   for check: also these assignments (systemd's EnvironmentFile= form)\n"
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
    std::vector<std::string> env_files;
    bool dry_run = false;
    bool force = false;
    bool live = false;
    bool json = false;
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

// The connection to NATS: --server stands for NATS_URL; credentials and TLS still come from the
// environment.
void connect(ToolNats& nats, const Options& o) {
    const auto settings = read_nats_settings(
        [&o](const char* variable) {
            return std::string_view(variable) == "NATS_URL" && o.server ? o.server : process_environment(variable);
        },
        kDefaultServer);
    if (const auto* error = std::get_if<StartupError>(&settings)) throw Failure{one_line(*error)};
    nats.open(std::get<NatsSettings>(settings));
}

using Args = std::span<const std::string>;  // the command's arguments, its name left out

// Each command reads what it needs before it connects: a bad option value or file is reported
// without a server.
int init_command(const Options& o, Args) {
    InitRequest init;
    init.replicas = o.replicas;
    if (o.max_age) init.max_age_s = duration_seconds(*o.max_age);
    ToolNats nats;
    connect(nats, o);
    init_bucket(nats, init);
    return 0;
}

int list_command(const Options& o, Args) {
    ListFilter filter{o.user, std::nullopt};
    if (o.live) filter.live = load_auth(o.config);
    ToolNats nats;
    connect(nats, o);
    list_sessions(nats, filter, o.json);
    return 0;
}

int prune_command(const Options& o, Args) {
    const Auth auth = load_auth(o.config);
    ToolNats nats;
    connect(nats, o);
    prune_sessions(nats, auth, o.dry_run);
    return 0;
}

int nkey_command(const Options&, Args) {
    const UserNkey key = new_user_nkey();
    if (key.seed.empty()) throw Failure{"cannot make a key"};
    std::cout << key.seed << '\n' << key.public_key << '\n';
    return 0;
}

// A command that only needs the connection and its arguments.
template <auto command>
int with_nats(const Options& o, Args args) {
    ToolNats nats;
    connect(nats, o);
    command(nats, o, args);
    return 0;
}

constexpr std::size_t kAnyArguments = static_cast<std::size_t>(-1);

struct Command {
    std::string_view name;
    std::size_t arity;          // kAnyArguments: the command checks its arguments and takes any option
    std::string_view options;   // those it takes besides --server
    bool session_id;            // its first argument is a session id, checked before connecting
    int (*run)(const Options&, Args);
};

// One row per command; `kUsage` describes each.
constexpr Command kCommands[] = {
    {"init", 0, "--replicas --max-age", false, init_command},
    {"info", 0, "--json", false,
     with_nats<[](ToolNats& n, const Options& o, Args) { print_info(n, o.json); }>},
    {"create", 1, "", false,
     with_nats<[](ToolNats& n, const Options&, Args a) { create_session(n, a[0]); }>},
    {"show", 1, "--json", true,
     with_nats<[](ToolNats& n, const Options& o, Args a) { show_session(n, a[0], o.json); }>},
    {"list", 0, "--user --live --config --json", false, list_command},
    {"invalidate", 1, "", true,
     with_nats<[](ToolNats& n, const Options&, Args a) { invalidate_command(n, a[0]); }>},
    {"delete", 1, "", true,
     with_nats<[](ToolNats& n, const Options&, Args a) { delete_command(n, a[0]); }>},
    {"put", 2, "", true,
     with_nats<[](ToolNats& n, const Options&, Args a) { put_session(n, a[0], a[1]); }>},
    {"prune", 0, "--config --dry-run", false, prune_command},
    {"revoke-user", 1, "", false,
     with_nats<[](ToolNats& n, const Options&, Args a) { revoke_user(n, a[0]); }>},
    {"export", 0, "", false,
     with_nats<[](ToolNats& n, const Options&, Args) { export_sessions(n); }>},
    {"import", 1, "--force", false,
     with_nats<[](ToolNats& n, const Options& o, Args a) { import_sessions(n, a[0], o.force); }>},
    {"nkey", 0, "", false, nkey_command},
    {"jwks", kAnyArguments, "", false, [](const Options&, Args a) { return run_jwks_command(a); }},
    {"probe", kAnyArguments, "", false, [](const Options&, Args a) { return run_probe_command(a); }},
    {"check", 0, "--config --env-file", false,
     [](const Options& o, Args) { return run_check_command(o.config, o.env_files); }},
};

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
    return command != nullptr && command->arity != kAnyArguments && args.size() - 1 < command->arity;
}

enum OptionId : int { kServer = 256, kReplicas, kMaxAge, kConfig, kUser, kDryRun, kForce, kLive, kJson, kEnvFile };

constexpr option kOptions[] = {
    {"server", required_argument, nullptr, kServer},  {"replicas", required_argument, nullptr, kReplicas},
    {"max-age", required_argument, nullptr, kMaxAge}, {"config", required_argument, nullptr, kConfig},
    {"user", required_argument, nullptr, kUser},      {"dry-run", no_argument, nullptr, kDryRun},
    {"force", no_argument, nullptr, kForce},          {"live", no_argument, nullptr, kLive},
    {"json", no_argument, nullptr, kJson},            {"env-file", required_argument, nullptr, kEnvFile},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},           {nullptr, 0, nullptr, 0},
};

std::string long_name(int id) {
    for (const option* o = kOptions; o->name != nullptr; ++o) {
        if (o->val == id) return o->name;
    }
    return {};
}

// What an option's value is called when it is missing.
std::string_view value_name(int id) {
    switch (id) {
    case kServer: return "a URL";
    case kReplicas: return "a number";
    case kMaxAge: return "an ISO 8601 duration";
    case kConfig:
    case kEnvFile: return "a file";
    default: return "a user name";
    }
}

int run(int argc, char** argv) {
    Options o;
    std::vector<std::string> args;
    std::vector<std::string> given;  // options given, for the check against the command
    // getopt_long reads the options, in order and wherever they stand. The words that are
    // arguments are taken here before it sees them: any word not starting with "-", after the
    // command every word not starting with "--" but -h and -V, and a word that is no option while
    // the command still needs an argument (ids are base64url, so may start with "-" or "--").
    // Only whole option names count (getopt_long would take "--jso" for "--json"), and only
    // --server takes its value after "=".
    opterr = 0;
    optind = 1;
    while (optind < argc) {
        const int at = optind;
        const std::string_view word = argv[at];
        if (word == "--") {
            args.insert(args.end(), argv + at + 1, argv + argc);
            break;
        }
        const bool short_option = word == "-h" || word == "-V";
        if (!word.starts_with("-") || (!args.empty() && !word.starts_with("--") && !short_option)) {
            args.emplace_back(word);
            ++optind;
            continue;
        }
        int index = -1;
        const int id = word.starts_with("--") || short_option ? getopt_long(argc, argv, "+:hV", kOptions, &index) : '?';
        const int found = id == ':' ? optopt : id;  // getopt_long names a missing value's option by optopt
        const bool whole = short_option || word == "--" + long_name(found) ||
                           (found == kServer && word.starts_with("--server="));
        if (id == ':' && whole) throw UsageError{std::string(word) + " needs " + std::string(value_name(found))};
        if (id == '?' || id == ':' || !whole) {
            if (!needs_argument(args)) throw UsageError{"unknown option " + std::string(word)};
            args.emplace_back(word);
            optind = at + 1;
            continue;
        }
        switch (id) {
        case 'h':
            std::cout << kUsage;
            return 0;
        case 'V':
            std::cout << "vellgard-session " VELLGARD_VERSION "\n";
            return 0;
        case kServer: o.server = optarg; break;
        case kReplicas: {
            const std::string_view text = optarg;
            int n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 5)
                throw UsageError{"--replicas needs a number from 1 to 5"};
            o.replicas = n;
            break;
        }
        case kMaxAge: o.max_age = optarg; break;
        case kConfig: o.config = optarg; break;
        case kUser: o.user = optarg; break;
        case kEnvFile: o.env_files.emplace_back(optarg); break;
        case kDryRun: o.dry_run = true; break;
        case kForce: o.force = true; break;
        case kLive: o.live = true; break;
        case kJson: o.json = true; break;
        }
        if (id != kServer) given.emplace_back(word);
    }
    if (args.empty()) throw UsageError{"no command"};

    const std::string& name = args[0];
    const Command* command = find_command(name);
    if (command == nullptr) throw UsageError{"unknown command " + name};
    const Args arguments = std::span(args).subspan(1);
    if (command->arity != kAnyArguments) {
        if (arguments.size() != command->arity) throw UsageError{"wrong number of arguments for " + name};
        for (const auto& option : given) {
            const std::string taken = std::string(" ").append(command->options).append(" ");
            if (taken.find(std::string(" ").append(option).append(" ")) == std::string::npos)
                throw UsageError{name + " takes no " + option};
        }
    }
    if (command->session_id) require_key(arguments[0]);
    return command->run(o, arguments);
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
