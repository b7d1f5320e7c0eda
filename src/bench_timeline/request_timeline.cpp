/*
 * Collects nanosecond stamps for requests as they pass between threads, and writes them out as
 * lines of numbers. request_read claims a slot and makes it current on its thread, and
 * lookup_published ties a token to that slot, so reply_arrived can find the request again on
 * another thread. Socket writes and reads are noted without knowing their request, and
 * reply_arrived matches them up afterwards. The replaced epoll_wait feeds the per-thread wait
 * times that request_read copies in. written comes last and prints the record.
 */
#include "bench_timeline/request_timeline.hpp"

#include <sys/epoll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vellgard::timeline {
namespace {

// The steady clock does not jump with wall-time changes, so stamps from different threads can be
// subtracted; they are not dates.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Must not exceed 65536, because lookup_published packs the slot index into 16 bits.
constexpr std::uint32_t kSlots = 1u << 16;  // requests under way at once, far more than the load's
constexpr std::uint32_t kTokens = 1u << 16;

// One stamp for each Step, with 0 meaning not reached. The fields are atomic because several
// threads stamp the same record.
struct Record {
    std::array<std::atomic<std::int64_t>, kSteps> at{};
};

struct Timeline {
    std::FILE* file = nullptr;
    std::mutex file_mutex;
    std::unique_ptr<Record[]> records{new Record[kSlots]};
    std::atomic<std::uint32_t> next{0};
    // Each entry holds the token in its upper 48 bits and the slot index in the lower 16.
    std::unique_ptr<std::atomic<std::uint64_t>[]> token_slot{new std::atomic<std::uint64_t>[kTokens]};
    std::atomic<std::int64_t> last_read_begun{0};
    std::atomic<std::int64_t> last_read_seen{0};
};

Timeline* make() {
    const char* path = std::getenv("VELLGARD_BENCH_TIMELINE");
    if (path == nullptr || *path == '\0') return nullptr;
    auto* timeline = new Timeline();  // lives as long as the process
    timeline->file = std::fopen(path, "w");
    if (timeline->file == nullptr) {
        // A path that cannot be opened ends the process at start-up, so a run does not go on
        // without its timeline.
        std::fprintf(stderr, "VELLGARD_BENCH_TIMELINE: cannot open %s\n", path);
        std::exit(1);
    }
    for (std::uint32_t i = 0; i < kTokens; ++i) timeline->token_slot[i].store(0);
    return timeline;
}

Timeline* const g_timeline = make();

// Kept for each thread, so the waits of one serving thread do not mix with those of another.
thread_local std::int64_t t_entered = 0;
thread_local PollMark t_mark;
thread_local std::uint32_t t_current = 0;

// Writes of the NATS socket, in order: the first one after a publish carried it.
constexpr std::uint32_t kWrites = 1u << 14;
std::array<std::atomic<std::int64_t>, kWrites> g_writes{};
std::atomic<std::uint64_t> g_write_count{0};

// Requests are numbered from 1, as 0 means none; request 1 lives in slot 0. Callers must rule out
// 0 and a null g_timeline first.
Record& record(std::uint32_t request) { return g_timeline->records[(request - 1) % kSlots]; }

void stamp(std::uint32_t request, Step step, std::int64_t at) {
    record(request).at[step].store(at, std::memory_order_relaxed);
}

}  // namespace

bool on() { return g_timeline != nullptr; }

PollMark poll_mark() { return g_timeline ? t_mark : PollMark{}; }

std::uint32_t request_read(const PollMark& seen) {
    if (!g_timeline) return 0;
    const std::uint32_t request = g_timeline->next.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
    Record& r = record(request);
    // Slots are reused after 65536 requests, so old stamps are cleared; a leftover Published would
    // make written print a request that had no lookup.
    for (auto& at : r.at) at.store(0, std::memory_order_relaxed);
    r.at[PriorReturned].store(seen.prior_returned, std::memory_order_relaxed);
    r.at[PollEntered].store(seen.entered, std::memory_order_relaxed);
    r.at[PollReturned].store(seen.returned, std::memory_order_relaxed);
    r.at[Read].store(now_ns(), std::memory_order_relaxed);
    t_current = request;
    return request;
}

void lookup_published(std::uint64_t token) {
    if (!g_timeline || t_current == 0) return;
    stamp(t_current, Published, now_ns());
    // Token 5 for request 3 is stored as 5 << 16 | 2 = 327682. A later token with the same low 16
    // bits overwrites the entry.
    g_timeline->token_slot[token % kTokens].store(token << 16 | (t_current - 1), std::memory_order_relaxed);
}

void request_done() { t_current = 0; }

void nats_written() {
    if (!g_timeline) return;
    // A separate load and store instead of an atomic increment, so this relies on one writer at a
    // time. The release store makes the stamp visible to whoever reads the new count.
    const std::uint64_t n = g_write_count.load(std::memory_order_relaxed);
    g_writes[n % kWrites].store(now_ns(), std::memory_order_relaxed);
    g_write_count.store(n + 1, std::memory_order_release);
}

void nats_read_begins() {
    if (!g_timeline) return;
    // Copied to shared state because reply_arrived may run on a thread whose own t_mark says
    // nothing of this read.
    g_timeline->last_read_seen.store(t_mark.returned, std::memory_order_relaxed);
    g_timeline->last_read_begun.store(now_ns(), std::memory_order_relaxed);
}

void reply_arrived(std::uint64_t token) {
    if (!g_timeline) return;
    const std::uint64_t bound = g_timeline->token_slot[token % kTokens].load(std::memory_order_relaxed);
    // Compares 48 bits, since the shift dropped the token's upper 16; this also rejects an entry
    // taken over by another token.
    if (bound >> 16 != (token & ((1ull << 48) - 1))) return;  // not a lookup of a timed request
    const std::uint32_t request = static_cast<std::uint32_t>(bound & 0xffff) + 1;
    Record& r = record(request);
    r.at[ReplySeen].store(g_timeline->last_read_seen.load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.at[ReplyRead].store(g_timeline->last_read_begun.load(std::memory_order_relaxed), std::memory_order_relaxed);
    r.at[ReplyArrived].store(now_ns(), std::memory_order_relaxed);
    // The write that carried the lookup: the first after its publish (searched back from the last).
    const std::int64_t published = r.at[Published].load(std::memory_order_relaxed);
    std::uint64_t n = g_write_count.load(std::memory_order_acquire);
    std::int64_t sent = 0;
    // With a publish at 100 and writes at 90, 105 and 120, the search takes 120, then 105, and
    // stops at 90, leaving 105. No later write leaves 0. Stopping at half the ring keeps away from
    // the entries about to be overwritten.
    for (std::uint32_t back = 0; n > 0 && back < kWrites / 2; ++back, --n) {
        const std::int64_t at = g_writes[(n - 1) % kWrites].load(std::memory_order_relaxed);
        if (at < published) break;
        sent = at;
    }
    r.at[Sent].store(sent, std::memory_order_relaxed);
}

void answered(std::uint32_t request) {
    if (g_timeline && request != 0) stamp(request, Answered, now_ns());
}

void answer_sent(std::uint32_t request) {
    if (g_timeline && request != 0) stamp(request, AnswerSent, now_ns());
}

void written(std::uint32_t request) {
    if (!g_timeline || request == 0) return;
    Record& r = record(request);
    r.at[Written].store(now_ns(), std::memory_order_relaxed);
    if (r.at[Published].load(std::memory_order_relaxed) == 0) return;  // answered without a lookup
    // Twelve numbers of at most 20 characters, with separators and newline, need 252 bytes; check
    // the size when adding a Step.
    char line[320];
    int length = 0;
    for (unsigned step = 0; step < kSteps; ++step) {
        length += std::snprintf(line + length, sizeof line - length, step == 0 ? "%lld" : " %lld",
                                static_cast<long long>(r.at[step].load(std::memory_order_relaxed)));
    }
    line[length++] = '\n';
    // Formatting is done before the lock, so threads wait only for the write itself.
    std::lock_guard lock(g_timeline->file_mutex);
    std::fwrite(line, 1, static_cast<std::size_t>(length), g_timeline->file);
}

// asio's reactor waits here (this definition, in the executable, comes before the C library's):
// when a serving thread entered and left its wait tells when a request's bytes were seen.
void poll_entering() { t_entered = now_ns(); }
void poll_returned() {
    // The old return time must be moved before it is overwritten two lines below.
    t_mark.prior_returned = t_mark.returned;
    t_mark.entered = t_entered;
    t_mark.returned = now_ns();
}

}  // namespace vellgard::timeline

// Calls epoll_pwait with a null signal mask, which waits just as epoll_wait does but does not lead
// back into this function.
extern "C" int epoll_wait(int epfd, struct epoll_event* events, int maxevents, int timeout) {
    if (!vellgard::timeline::on()) return ::epoll_pwait(epfd, events, maxevents, timeout, nullptr);
    vellgard::timeline::poll_entering();
    const int n = ::epoll_pwait(epfd, events, maxevents, timeout, nullptr);
    // Timeouts and errors leave the mark alone, so it describes the last wait that delivered
    // events.
    if (n > 0) vellgard::timeline::poll_returned();
    return n;
}
