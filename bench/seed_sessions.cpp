// Fills the "sessions" bucket for the benchmark: live sessions "sess-00000" .. "sess-<N-1>",
// written with asynchronous JetStream publishes so that 100,000 records take seconds, not minutes.
//
//   vellgard-bench-seed URL COUNT
//
// The bucket must exist (vellgard-session init). Prints the number of records written.
#include <cstdio>
#include <string>

#include <nats/nats.h>

#include "bench_tool.hpp"

const char* const bench::kTool = "vellgard-bench-seed";

using bench::check;

int main(int argc, char** argv) {
    long count = 0;
    if (argc != 3 || !bench::number(argv[2], 1, 1'000'000, count)) {
        std::fprintf(stderr, "usage: vellgard-bench-seed URL COUNT   (1 <= COUNT <= 1000000)\n");
        return 2;
    }
    natsConnection* nc = nullptr;
    check("connect", natsConnection_ConnectTo(&nc, argv[1]));
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.MaxPending = 4096;
    jsCtx* js = nullptr;
    check("jetstream", natsConnection_JetStream(&js, nc, &options));

    const std::string now = bench::now_text();
    char subject[64];
    char value[256];
    for (long i = 0; i < count; ++i) {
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
    check("publish completion", js_PublishAsyncComplete(js, &wait));
    natsMsgList failed{};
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
