#pragma once
// When the store has gone silent: lookups have been waiting for a whole window and no reply of any
// kind has come meanwhile (a stream leader lost, and nobody answers until a new one is in place).
// Then waiting out each lookup's time-out only holds every client that long: the waiting lookups
// fail at once, and so does every new one, but one at a time that goes out as a probe. The first
// reply from the store (to a lookup, or a late one to anything) ends the silence.
//
// Each lookup's window runs from the later of its sending and the last reply to it or to something
// sent before it. A reply to something sent after it, or to a write (whose acknowledgement, or
// "no responders" status, says nothing of the lookups' path), shows that the store answers other
// things, not that this lookup's reply is coming: such replies keep the store from counting as
// silent, but a lookup that waited its window fails all the same, alone.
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
    // The last reply from the store, or when the connection was made or restored.
    SilenceClock::time_point last_heard{};
    // The last of those that answered the oldest lookup waiting or something sent before it (or
    // came while no lookup waited): the store working its way towards the lookups waiting.
    SilenceClock::time_point heard_in_turn{};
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

// A reply from the store at `now` (a late one too: the store answers); `in_turn`: to the oldest
// lookup waiting or to something sent before it, or while none waits. Whether it ended a silence.
bool hear(SilenceWatch& watch, SilenceClock::time_point now, bool in_turn);

// When the lookup sent at `sent` has waited its window: a window after the later of that and the
// last reply in turn.
SilenceClock::time_point window_ends(const SilenceWatch& watch, SilenceClock::time_point sent);

// When the oldest lookup still waiting, sent at `oldest_waiting`, has waited its window. Nothing
// while no lookup waits.
std::optional<SilenceClock::time_point> silence_begins(const SilenceWatch& watch,
                                                       std::optional<SilenceClock::time_point> oldest_waiting);

enum class WindowVerdict {
    Waiting,             // the oldest lookup waiting is within its window
    LookupsUnanswered,   // it waited its window, but the store answered something else meanwhile:
                         // the lookups past their windows fail, the store is not silent
    Silent,              // nothing at all was heard for the window: every waiting lookup fails
};

// For the oldest lookup waiting, sent at `oldest_waiting`, at `now`.
WindowVerdict judge_window(const SilenceWatch& watch, SilenceClock::time_point oldest_waiting,
                           SilenceClock::time_point now);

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
