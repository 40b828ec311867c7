#pragma once
// The clip hotkey: every press, by whichever road, ends in on_clip_hotkey,
// which debounces it (500 ms, one reference for all roads), stamps it on
// the recorder clock and queues it (at most 10). One worker thread, started
// on demand, saves the queued presses in order, stores, announces and
// notifies. While presses wait, pending_clip_window_start keeps the buffer
// from evicting what the oldest one needs.

#include <cstdint>
#include <optional>

#include "app/src/app/app_handle.h"
#include "app/src/hotkeys/hotkey_types.h"

namespace torvex::hotkeys {

inline constexpr std::size_t kMaxPendingClips = 10;

/// One press of the clip hotkey. Any thread (the shell's event loop, the
/// key-polling thread, the elevated-input session), several at once.
void on_clip_hotkey(app::AppHandle& app);

/// The worker's body: saves the front press until the queue is empty.
void run_clip_save_worker(app::AppHandle& app);

/// The press's end minus its length, saturating; none without a time.
std::optional<std::int64_t> clip_window_start(const ClipHotkeyPress& press);

/// Sets pending_clip_window_start to the earliest window start of `queue`
/// (the largest value when none has one). Called with the queue locked.
void recompute_pending_clip_window_start(const ClipQueue& queue);

}  // namespace torvex::hotkeys
