// The store's own latency at the paced load of the benchmark, without the service: a NATS-only
// client doing what the service does per accepted request (a direct get of the record, then the
// conditional update of the same key at the revision just read), with CONNECTIONS operations in
// flight, each slot pausing PAUSE_MS after its operation as wrk's paced connections do.
//
//   vellgard-bench-store URL CONNECTIONS SECONDS PAUSE_MS SESSIONS
//
// The latency is the get's (the part of the request the answer waits for). Prints one line:
//   RESULT requests=N seconds=S rps=R p50_us=P p99_us=Q errors=E
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "bench_tool.hpp"

// One thread drives all the slots over a single NATS connection: the first gets go out together,
// then one receive loop takes whatever reply comes next. A slot's index is the last token of its
// reply subject, so one wildcard subscription serves them all and a reply finds its slot without a
// lookup table. A slot moves from get to conditional update and then to a pause or straight to its
// next get. Failed NATS calls end the run through check, while a missing record or a refused
// update only adds to the errors.
const char* const bench::kTool = "vellgard-bench-store";

namespace {

using bench::check;
using bench::die;
using bench::number;

// The stream's direct-get subject followed by the key's own subject, so the request needs no body.
// The key part must match what the seeder writes, "sess-%05ld" included.
constexpr const char* kGetPrefix = "$JS.API.DIRECT.GET.KV_sessions.$KV.sessions.";
constexpr const char* kKeyPrefix = "$KV.sessions.";

// Steady rather than wall-clock time, so a clock adjustment during the run can bend neither a
// latency nor the end of the run.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// At most one operation per slot is in flight, which is why `updating` is enough to tell whether
// the next reply answers the get or the update. `sent` is stamped for the get only.
struct Slot {
    long key = 0;
    bool updating = false;
    std::int64_t sent = 0;
    std::int64_t due = 0;  // 0: an operation is under way
};

}  // namespace

int main(int argc, char** argv) {
    long connections = 0, seconds = 0, pause_ms = 0, sessions = 0;
    if (argc != 6 || !number(argv[2], 1, 10000, connections) || !number(argv[3], 1, 3600, seconds) ||
        !number(argv[4], 0, 10000, pause_ms) || !number(argv[5], 1, 1'000'000, sessions)) {
        std::fprintf(stderr, "usage: vellgard-bench-store URL CONNECTIONS SECONDS PAUSE_MS SESSIONS\n");
        return 2;
    }
    natsOptions* options = nullptr;
    check("options", natsOptions_Create(&options));
    check("url", natsOptions_SetURL(options, argv[1]));
    // Without this the client may hold small publishes back for its flusher thread, and that delay
    // would count as store latency.
    check("send asap", natsOptions_SetSendAsap(options, true));
    natsConnection* nc = nullptr;
    check("connect", natsConnection_Connect(&nc, options));
    natsOptions_Destroy(options);

    natsInbox* name = nullptr;
    check("inbox", natsInbox_Create(&name));
    const std::string inbox = std::string(name) + ".";
    natsInbox_Destroy(name);
    natsSubscription* sub = nullptr;
    check("subscribe", natsConnection_SubscribeSync(&sub, nc, (inbox + "*").c_str()));
    // Lifts the client's limits on queued messages. A reply dropped under load would leave its
    // slot waiting for good, since nothing sends a request again.
    check("limits", natsSubscription_SetPendingLimits(sub, -1, -1));

    // A live record (written at the start, so it stays within the idle time-out of the service's
    // rows that follow).
    const std::string written = bench::now_text();
    const std::string value = R"({"atime":")" + written + R"(","ctime":")" + written +
                              R"(","ip":"127.0.0.1","roles":["user","reader"],"ua":"bench","username":"user00000@example.org","valid":true})";
    std::vector<Slot> slots(static_cast<std::size_t>(connections));
    std::vector<std::int64_t> samples;
    samples.reserve(1 << 20);
    long next_key = 0;
    std::uint64_t done = 0, errors = 0;
    char subject[160], reply[96];

    auto send_get = [&](std::size_t i) {
        Slot& slot = slots[i];
        // Keys go round in turn over all slots: with SESSIONS 3 they run 0, 1, 2, 0. If SESSIONS
        // is below CONNECTIONS, two slots can hold the same key at once, and the later update then
        // fails on its revision and counts as an error.
        slot.key = next_key++ % sessions;
        slot.updating = false;
        slot.due = 0;
        std::snprintf(subject, sizeof subject, "%ssess-%05ld", kGetPrefix, slot.key);
        std::snprintf(reply, sizeof reply, "%s%zu", inbox.c_str(), i);
        slot.sent = now_ns();
        check("publish", natsConnection_PublishRequest(nc, subject, reply, nullptr, 0));
    };

    for (std::size_t i = 0; i < slots.size(); ++i) send_get(i);
    const std::int64_t pause = pause_ms * 1'000'000;
    const std::int64_t start = now_ns();
    const std::int64_t end = start + seconds * 1'000'000'000;
    std::int64_t now = start;
    while (now < end) {
        std::int64_t wait_ms = 2000;
        if (pause > 0) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].due == 0) continue;
                if (slots[i].due <= now) {
                    send_get(i);
                } else {
                    // Sleeps no longer than the nearest due time. The 1 added makes up for the
                    // division rounding down: 1.5 ms left gives 2, and 0.4 ms left gives 1 instead
                    // of a wait of zero that would spin.
                    wait_ms = std::min(wait_ms, (slots[i].due - now) / 1'000'000 + 1);
                }
            }
        }
        natsMsg* msg = nullptr;
        const natsStatus status = natsSubscription_NextMsg(&msg, sub, wait_ms);
        // Taken before the reply is handled, and used for the latency, the next due time and the
        // loop's end alike.
        now = now_ns();
        // A shortened wait that runs out only means that a pause is over; the next pass sends that
        // slot's get.
        if (status == NATS_TIMEOUT && wait_ms < 2000) continue;
        check("reply", status);
        const char* dot = std::strrchr(natsMsg_GetSubject(msg), '.');
        long index = -1;
        // The range check guards the indexing of slots below: a subject ending in ".17" is slot
        // 17, and anything outside 0 to CONNECTIONS - 1 ends the run.
        if (dot == nullptr || !number(dot + 1, 0, connections - 1, index)) die("reply", NATS_ERR);
        Slot& slot = slots[static_cast<std::size_t>(index)];
        bool finished = true;
        if (!slot.updating) {
            // Sampled before the reply is looked at, so a get that found no record still counts
            // towards the percentiles.
            samples.push_back(now - slot.sent);
            const char* sequence = nullptr;
            // `sequence` points into msg, so msg must not be destroyed before the update's header
            // is set.
            if (natsMsgHeader_Get(msg, "Nats-Sequence", &sequence) == NATS_OK) {
                natsMsg* update = nullptr;
                std::snprintf(subject, sizeof subject, "%ssess-%05ld", kKeyPrefix, slot.key);
                std::snprintf(reply, sizeof reply, "%s%ld", inbox.c_str(), index);
                check("message", natsMsg_Create(&update, subject, reply, value.data(), static_cast<int>(value.size())));
                // The server stores the update only if this is still the key's last sequence. The
                // acknowledgement comes back on the same slot's reply subject.
                check("header", natsMsgHeader_Set(update, "Nats-Expected-Last-Subject-Sequence", sequence));
                check("publish", natsConnection_PublishMsg(nc, update));
                natsMsg_Destroy(update);
                slot.updating = true;
                finished = false;
            } else {
                ++errors;
            }
        } else {
            const char* data = natsMsg_GetData(msg);
            if (data == nullptr || std::strstr(data, "\"error\"") != nullptr) ++errors;
        }
        natsMsg_Destroy(msg);
        if (!finished) continue;
        ++done;
        if (pause > 0) {
            slot.due = now + pause;
        } else {
            send_get(static_cast<std::size_t>(index));
        }
    }
    // Uses the time of the last receive, not SECONDS, because the loop notices the end only after
    // a wait returns. Operations still in flight then are not in `done`.
    const double elapsed = static_cast<double>(now - start) / 1e9;
    std::sort(samples.begin(), samples.end());
    auto percentile = [&](double p) {
        if (samples.empty()) return std::int64_t{0};
        // Needs the samples sorted. The rank is rounded down: 5 samples at 0.50 give index 2, the
        // middle one. The min keeps the index inside the vector.
        return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
    };
    std::printf("RESULT requests=%llu seconds=%.3f rps=%.1f p50_us=%lld p99_us=%lld errors=%llu\n",
                static_cast<unsigned long long>(done), elapsed, static_cast<double>(done) / elapsed,
                static_cast<long long>(percentile(0.50) / 1000), static_cast<long long>(percentile(0.99) / 1000),
                static_cast<unsigned long long>(errors));
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    return 0;
}
