// The operator's tool, run as a program against a real nats-server.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nats_server.hpp"
#include "session_store/rfc3339.hpp"
#include "store_client.hpp"

// POSIX leaves this declaration to the program. run_tool hands it to posix_spawn, so the tool runs
// with the test process's own environment.
extern char** environ;

namespace vellgard {
namespace {

// The code stays -1 when the tool could not be started or was ended by a signal. An exit status is
// 0 to 255, so -1 cannot be mistaken for one.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so run_tool gives empty output when the
// child never created its files.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Blocks until the tool exits. Output goes to files, not pipes, so a long listing cannot fill a
// pipe and stall the child before waitpid. The process id keeps parallel test processes apart, but
// calls within one process share the two names and must not overlap.
ToolRun run_tool(const std::vector<std::string>& args) {
    const auto dir = std::filesystem::temp_directory_path();
    const std::string out = (dir / ("vellgard-tool-out." + std::to_string(::getpid()))).string();
    const std::string err = (dir / ("vellgard-tool-err." + std::to_string(::getpid()))).string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(VELLGARD_SESSION_TOOL));
    // The pointers refer into the caller's strings, so args must stay alive and unchanged until
    // the spawn. The null entry added after them ends the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reading standard input gives end of file at once, so a run cannot hang waiting for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ToolRun run;
    // posix_spawn returns an error number and not -1, so anything but 0 means that there is no
    // child to wait for.
    if (posix_spawn(&pid, VELLGARD_SESSION_TOOL, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // WEXITSTATUS has a meaning only after a normal exit, hence the test for WIFEXITED first.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return run;
}

// GoogleTest builds a new fixture for each test, so buckets and revisions do not carry over from
// one test to the next.
class ToolTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, which would otherwise run against
    // a server that is not there.
    void SetUp() override { ASSERT_TRUE(server.start()) << server.log(); }

    // Puts the server option before the command: {"list"} runs as "--server URL list". Tests that
    // need the exact argument list call run_tool instead.
    ToolRun tool(std::vector<std::string> args) {
        args.insert(args.begin(), {"--server", server.url()});
        return run_tool(args);
    }

    test::NatsServer server;
};

TEST_F(ToolTest, InitCreatesAKeyValueBucketWithDirectGetOnce) {
    test::StoreClient client(server.url());
    // Commands that need the bucket fail without creating it.
    EXPECT_EQ(tool({"list"}).code, 1);
    EXPECT_EQ(tool({"create", "alice"}).code, 1);
    // Checked after both failed commands, since either could have made the stream as a side
    // effect.
    EXPECT_FALSE(client.stream("KV_sessions"));

    // The second round meets an existing bucket. The exact output shows that it reports no change,
    // as update_bucket would print one line for each.
    for (int i = 0; i < 2; ++i) {
        const ToolRun init = tool({"init"});
        ASSERT_EQ(init.code, 0) << init.err;
        EXPECT_EQ(init.out, "bucket sessions ready\n");
    }
    const auto stream = client.stream("KV_sessions");
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->allow_direct);
    EXPECT_TRUE(stream->deny_delete);
    EXPECT_TRUE(stream->allow_rollup);
    EXPECT_TRUE(stream->discard_new);
    EXPECT_TRUE(stream->file_storage);
    EXPECT_EQ(stream->max_msgs_per_subject, 1);
    // A single copy: the service reads it by direct get.
    const ToolRun info = tool({"info"});
    ASSERT_EQ(info.code, 0) << info.err;
    // The whole text is compared, so this also shows that no max_age line appears for a bucket
    // without an age limit.
    EXPECT_EQ(info.out, "bucket sessions\nreplicas 1\nallow_direct true\nstream_leader -\nread_path direct\n");
}

TEST_F(ToolTest, InitAllowsDirectGetOnAnOlderBucket) {
    test::StoreClient client(server.url());
    client.create_bucket(false);
    const std::uint64_t revision = client.put("kept", "v");
    EXPECT_NE(tool({"info"}).out.find("allow_direct false\nstream_leader -\nread_path leader\n"), std::string::npos);
    ASSERT_EQ(tool({"init"}).code, 0);
    EXPECT_TRUE(client.stream("KV_sessions")->allow_direct);
    // The old entry with its old revision shows that init changed the stream in place; a stream
    // made anew would have lost it.
    EXPECT_EQ(client.get("kept")->revision, revision);
}

TEST_F(ToolTest, SessionLifeCycle) {
    ASSERT_EQ(tool({"init"}).code, 0);
    test::StoreClient client(server.url());

    // The quotes and the non-ASCII letter must survive JSON escaping on the way in and come back
    // unchanged from show and list.
    const ToolRun created = tool({"create", "Zoë \"the\" admin"});
    ASSERT_EQ(created.code, 0) << created.err;
    ASSERT_FALSE(created.out.empty());
    const std::string id = created.out.substr(0, created.out.size() - 1);
    EXPECT_EQ(created.out.back(), '\n');
    // 22 characters of 6 bits carry 132 bits, enough for a 16-byte id without padding.
    EXPECT_GE(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(tool({"create", "alice"}).out, created.out);

    const ToolRun shown = tool({"show", id});
    ASSERT_EQ(shown.code, 0) << shown.err;
    const auto record = nlohmann::json::parse(shown.out);
    EXPECT_EQ(record["username"], "Zoë \"the\" admin");
    EXPECT_EQ(record["valid"], true);
    // A new session has not been used yet, so both times must be the same text.
    EXPECT_EQ(record["atime"], record["ctime"]);
    const std::string atime = record["atime"];
    EXPECT_TRUE(parse_rfc3339(atime)) << atime;
    EXPECT_TRUE(atime.ends_with("+00:00")) << atime;

    const ToolRun listed = tool({"list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find(id + "\tZoë \"the\" admin\ttrue\t" + atime + "\n"), std::string::npos) << listed.out;

    // Revocations are written, read back and written once more; the tally names the last revision.
    const std::uint64_t before = client.get(id)->revision;
    const ToolRun invalidate = tool({"invalidate", id});
    ASSERT_EQ(invalidate.code, 0) << invalidate.err;
    const auto invalidated = client.get(id);
    EXPECT_GT(invalidated->revision, before);
    EXPECT_EQ(invalidate.out, "invalidated: writes=2 revived=0 conflicts=0 revision=" +
                                  std::to_string(invalidated->revision) + "\n");
    const auto after = nlohmann::json::parse(invalidated->value);
    EXPECT_EQ(after["valid"], false);
    // Invalidation may change the valid flag, but the user and the last access time must stay as
    // they were.
    EXPECT_EQ(after["username"], record["username"]);
    EXPECT_EQ(after["atime"], record["atime"]);

    const ToolRun deleted = tool({"delete", id});
    ASSERT_EQ(deleted.code, 0) << deleted.err;
    // Both writes of the deletion take a revision of their own: if the invalidation ended at 4,
    // the deletion ends at 6. A write to the bucket between the two commands would break this sum.
    EXPECT_EQ(deleted.out, "deleted: writes=2 revived=0 conflicts=0 revision=" + std::to_string(invalidated->revision + 2) + "\n");
    EXPECT_FALSE(client.get(id));
    EXPECT_EQ(tool({"invalidate", id}).code, 1);
    const ToolRun gone = tool({"show", id});
    EXPECT_EQ(gone.code, 1);
    EXPECT_TRUE(gone.err.starts_with("error: ")) << gone.err;
    EXPECT_EQ(tool({"list"}).out.find(id), std::string::npos);

    // put stores a value without parsing it and show prints it as it is, but invalidate needs a
    // record to change: it must fail and leave the value alone.
    ASSERT_EQ(tool({"put", "raw", "not json"}).code, 0);
    EXPECT_EQ(client.get("raw")->value, "not json");
    EXPECT_EQ(tool({"show", "raw"}).out, "not json\n");
    EXPECT_EQ(tool({"invalidate", "raw"}).code, 1);
    EXPECT_EQ(client.get("raw")->value, "not json");
}

// --json prints one object per line; list filters by user and by what the service accepts.
TEST_F(ToolTest, JsonOutputAndListFilters) {
    ASSERT_EQ(tool({"init"}).code, 0);
    test::StoreClient client(server.url());
    // The first 22 characters are the id; the cut drops the newline that create prints after it.
    const std::string alice = tool({"create", "alice"}).out.substr(0, 22);
    const std::string bob = tool({"create", "bob"}).out.substr(0, 22);
    // Alice's second session is years old, so the user filter must keep it and the --live filter
    // must drop it.
    client.put("old", R"({"atime":"2020-01-01T00:00:00+00:00","ctime":"2020-01-01T00:00:00+00:00","username":"alice","valid":true})");
    client.put("raw", "not json");

    const ToolRun all = tool({"list", "--json"});
    ASSERT_EQ(all.code, 0) << all.err;
    std::map<std::string, nlohmann::json> lines;
    std::istringstream in(all.out);
    for (std::string line; std::getline(in, line);) {
        const auto object = nlohmann::json::parse(line);
        // Keyed by id, so the checks do not depend on the order in which list prints the sessions.
        lines[object["id"]] = object;
    }
    ASSERT_EQ(lines.size(), 4u) << all.out;
    EXPECT_EQ(lines[bob]["username"], "bob");
    EXPECT_EQ(lines[bob]["valid"], true);
    EXPECT_TRUE(lines["raw"]["username"].is_null());

    // Runs a list command and returns the sorted ids, taking the text before the first tab of each
    // line.
    const auto ids = [&](std::vector<std::string> args) {
        std::vector<std::string> found;
        std::istringstream out(tool(std::move(args)).out);
        for (std::string line; std::getline(out, line);) found.push_back(line.substr(0, line.find('\t')));
        std::sort(found.begin(), found.end());
        return found;
    };
    std::vector<std::string> alices = {alice, "old"};
    // Alice's id differs from run to run and may sort before or after "old", so the expected list
    // is sorted too.
    std::sort(alices.begin(), alices.end());
    EXPECT_EQ(ids({"list", "--user", "alice"}), alices);
    const std::string config = (std::filesystem::temp_directory_path() / ("vellgard-tool-config." + std::to_string(::getpid()))).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(config) << "auth:\n  idle_timeout: PT30M\n  absolute_timeout: PT8H\n  vexor_psk: k\n";
    // Alice's new session is well within the 30 idle minutes and the 8 hours; the one from 2020 is
    // past both.
    EXPECT_EQ(ids({"list", "--user", "alice", "--live", "--config", config}), std::vector<std::string>{alice});
    std::filesystem::remove(config);

    const auto shown = nlohmann::json::parse(tool({"show", "raw", "--json"}).out);
    EXPECT_EQ(shown["id"], "raw");
    EXPECT_EQ(shown["value"], "not json");
    EXPECT_EQ(shown["revision"], client.get("raw")->revision);
    // Both sides are parsed, so member order does not matter. A missing leader is null here, where
    // the text form prints "-".
    EXPECT_EQ(nlohmann::json::parse(tool({"info", "--json"}).out),
              nlohmann::json::parse(R"({"bucket":"sessions","replicas":1,"allow_direct":true,"stream_leader":null,)"
                                    R"("read_path":"direct","max_age_seconds":0})"));
}

// A base64url id may start with "--": such an id fills the command's place, and "--" ends the
// options for any word, a known option's name included.
TEST_F(ToolTest, IdsThatStartWithDashes) {
    ASSERT_EQ(tool({"init"}).code, 0);
    test::StoreClient client(server.url());
    const std::string record = R"({"atime":"2030-01-01T00:00:00+00:00","ctime":"2030-01-01T00:00:00+00:00","username":"u","valid":true})";
    const std::string id = "--05a05NhRIfAupg5J_ooQ";
    ASSERT_EQ(tool({"put", id, record}).code, 0);
    EXPECT_EQ(tool({"show", id}).out, record + "\n");
    EXPECT_EQ(tool({"show", "--", id}).out, record + "\n");
    // An id that starts with dashes does not end the options: --json after it still counts as one.
    EXPECT_EQ(nlohmann::json::parse(tool({"show", id, "--json"}).out)["id"], id);
    ASSERT_EQ(tool({"invalidate", id}).code, 0);
    EXPECT_EQ(nlohmann::json::parse(client.get(id)->value)["valid"], false);
    // After "--" the word "--json" is the key to store under, not the output option.
    ASSERT_EQ(tool({"put", "--", "--json", record}).code, 0);
    EXPECT_EQ(client.get("--json")->value, record);
    ASSERT_EQ(tool({"delete", id}).code, 0);
    EXPECT_FALSE(client.get(id));
}

// Wrong use must exit with 2 and print the usage text; a well-formed command that fails must exit
// with 1. The arguments go through run_tool, as a server option added in front would change cases
// such as the empty one.
TEST_F(ToolTest, UsageAndFailures) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"bogus"}, 2},
        {{"show"}, 2},
        {{"put", "only-id"}, 2},
        {{"list", "extra"}, 2},
        {{"--unknown", "list"}, 2},
        {{"--server"}, 2},
        {{"show", "bad key"}, 1},
        {{"--server", "nats://127.0.0.1:1", "list"}, 1},
        {{"list", "--force"}, 2},                        // an option the command does not take
        {{"list", "--forse"}, 2},                        // an unknown one, where no id is due
        {{"show", "--jsn", "id"}, 2},                    // taken as the id: one argument too many
        {{"--replicas", "3", "show", "id"}, 2},
        {{"init", "--replicas", "6"}, 2},
        {{"init", "--max-age", "8 hours"}, 2},
        {{"init", "--max-age", "PT0.5S"}, 2},            // not "no limit"
        {{"prune"}, 2},                                  // needs --config
        {{"list", "--live"}, 2},
        {{"prune", "--config", "/nonexistent/config.yml"}, 1},
        {{"import", "/nonexistent/sessions.jsonl", "--server", "nats://127.0.0.1:1"}, 1},
    };
    for (const auto& c : cases) {
        const ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        // Errors belong on standard error alone, so a script that reads the output never takes a
        // message for data.
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        if (c.code == 2) {
            EXPECT_NE(run.err.find("Usage: vellgard-session"), std::string::npos);
        }
    }
    const ToolRun help = run_tool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with("Usage: vellgard-session")) << help.out;
    const ToolRun version = run_tool({"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_TRUE(version.out.starts_with("vellgard-session ") && version.out.ends_with("\n")) << version.out;
    // "vellgard-session " is 17 characters long, so the first digit at index 17 means that the
    // version number follows it directly.
    EXPECT_EQ(version.out.find_first_of("0123456789"), 17u) << version.out;
}

}  // namespace
}  // namespace vellgard
