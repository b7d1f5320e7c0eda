// Fills the "sessions" bucket for the benchmark: live sessions "sess-00000" .. "sess-<N-1>",
// written with asynchronous JetStream publishes so that 100,000 records take seconds, not minutes.
//
//   vellgard-bench-seed URL COUNT
//
// The bucket must exist (vellgard-session init). Prints the number of records written.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <nats/nats.h>

namespace {

// Ends the process with status 1, so callers need no failure path and the handles opened in main
// go with the process.
[[noreturn]] void die(const char* what, natsStatus status) {
    std::fprintf(stderr, "vellgard-bench-seed: %s: %s\n", what, natsStatus_GetText(status));
    std::exit(1);
}

void check(const char* what, natsStatus status) {
    if (status != NATS_OK) die(what, status);
}

// The current time as the service writes it: RFC 3339, UTC, microseconds, "+00:00".
std::string now_text() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    gmtime_r(&ts.tv_sec, &tm);
    char buf[64];
    // strftime returns the length without the closing NUL, so the fraction below starts on top of
    // that NUL.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Integer division cuts nanoseconds to microseconds: 123456789 gives ".123456", and %06ld
    // keeps leading zeros, so 42000 gives ".000042".
    std::snprintf(buf + n, sizeof buf - n, ".%06ld+00:00", ts.tv_nsec / 1000);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    long count = 0;
    // argc is tested first, so argv[2] is read only when it exists.
    if (argc != 3 || std::from_chars(argv[2], argv[2] + std::char_traits<char>::length(argv[2]), count).ec != std::errc() ||
        count < 1 || count > 1'000'000) {
        std::fprintf(stderr, "usage: vellgard-bench-seed URL COUNT   (1 <= COUNT <= 1000000)\n");
        return 2;
    }
    natsConnection* nc = nullptr;
    check("connect", natsConnection_ConnectTo(&nc, argv[1]));
    jsOptions options;
    jsOptions_Init(&options);
    // Caps the publishes in flight: once 4096 are unanswered, js_PublishAsync waits, which bounds
    // memory for large counts.
    options.PublishAsync.MaxPending = 4096;
    jsCtx* js = nullptr;
    check("jetstream", natsConnection_JetStream(&js, nc, &options));

    // One time serves the whole run, so atime and ctime are equal in each record.
    const std::string now = now_text();
    char subject[64];
    char value[256];
    for (long i = 0; i < count; ++i) {
        // The width is a minimum: 42 gives sess-00042 and 100000 gives sess-100000.
        std::snprintf(subject, sizeof subject, "$KV.sessions.sess-%05ld", i);
        const int length = std::snprintf(
            value, sizeof value,
            R"({"atime":"%s","ctime":"%s","ip":"127.0.0.1","roles":["user","reader"],"ua":"bench","username":"user%05ld@example.org","valid":true})",
            now.c_str(), now.c_str(), i);
        check("publish", js_PublishAsync(js, subject, value, length, nullptr));
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = 60000;
    // The publishes above return before the server has answered; without this wait of up to 60
    // seconds the process could exit with records unsent.
    check("publish completion", js_PublishAsyncComplete(js, &wait));
    natsMsgList failed{};
    // NATS_OK means messages are still pending. The list then belongs to this code, which destroys
    // it.
    if (js_PublishAsyncGetPendingList(&failed, js) == NATS_OK) {
        std::fprintf(stderr, "vellgard-bench-seed: %d publishes not acknowledged\n", failed.Count);
        natsMsgList_Destroy(&failed);
        return 1;
    }
    std::printf("seeded %ld sessions\n", count);
    jsCtx_Destroy(js);
    natsConnection_Destroy(nc);
    return 0;
}
