#pragma once
// When the store has gone silent: lookups have been waiting for a whole window and no reply of any
// kind has come meanwhile (a stream leader lost, and nobody answers until a new one is in place).
// Then waiting out each lookup's time-out only holds every client that long: the waiting lookups
// fail at once, and so does every new one, but one at a time that goes out as a probe. The first
// reply of any kind ends the silence.
//
// SilenceWatch is the decision, plain and pure; the reply inbox keeps one under its lock and
// publishes the outcome in a StoreSilence, which anyone may read.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace vellgard {

using SilenceClock = std::chrono::steady_clock;

// How long lookups may wait with no reply at all before the store counts as silent, unless the
// window is set otherwise (the watch is on only with a window: VELLGARD_STORE_SILENCE).
inline constexpr std::chrono::milliseconds kSilenceWindow{1000};

struct SilenceWatch {
    std::chrono::milliseconds window = kSilenceWindow;
    // The last reply, or when the connection was made or restored.
    SilenceClock::time_point last_heard{};
    bool silent = false;
    // The probe lookup in flight while silent (a token of the inbox), if any.
    std::optional<std::uint64_t> probe;
};

enum class LookupAdmission {
    Send,    // the store is answering: send it
    Probe,   // silent, and no probe in flight: send it as the probe
    Refuse,  // silent, and a probe is in flight: fail it at once
};

// A new lookup with inbox token `token`; `probe_waiting` tells whether the watch's probe is still
// waiting for its reply. Records the token when it becomes the probe.
LookupAdmission admit_lookup(SilenceWatch& watch, std::uint64_t token, bool probe_waiting);

// A reply of any kind at `now` (a late one too: the store answers). Whether it ended a silence.
bool hear(SilenceWatch& watch, SilenceClock::time_point now);

// When the store counts as silent with the oldest lookup still waiting sent at `oldest_waiting`:
// a window after the later of that and the last reply. Nothing while no lookup waits.
std::optional<SilenceClock::time_point> silence_begins(const SilenceWatch& watch,
                                                       std::optional<SilenceClock::time_point> oldest_waiting);

// Marks the store silent (the waiting lookups are failed by the caller); the probe slot is free.
void fall_silent(SilenceWatch& watch);

// What the inbox publishes: whether the store is silent now, and how often it fell silent.
// Written by the inbox only; read from any thread.
class StoreSilence {
public:
    bool silent() const noexcept { return silent_.load(std::memory_order_acquire); }
    std::uint64_t silences() const noexcept { return silences_.load(std::memory_order_relaxed); }

    void began() noexcept {
        silences_.fetch_add(1, std::memory_order_relaxed);
        silent_.store(true, std::memory_order_release);
    }
    void ended() noexcept { silent_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> silent_{false};
    std::atomic<std::uint64_t> silences_{0};
};

}  // namespace vellgard
