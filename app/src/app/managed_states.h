#pragma once
// The managed states registered while the application is built, in their
// minimal forms; the recording, hotkey, account and storage features fill
// them in. Each is shared by every thread and guards its own mutable parts.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/hotkeys/hotkey_types.h"
#include "app/src/records/results_storage.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording {
class RecordingAdapter;
}
namespace torvex::commands::storage {
struct MoveWorker;
}

namespace torvex::app {

/// A running microphone level monitor: its loop ends when `stop` is raised.
struct MicMonitorHandle {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

struct AppState {
  /// The recorder back-end; empty until the recording engine is built in.
  std::shared_ptr<adapters::recording::RecordingAdapter> recorder;

  std::mutex mic_monitor_mutex;
  std::optional<MicMonitorHandle> mic_monitor;  // guarded by mic_monitor_mutex

  /// Takes the running monitor out of its slot and raises its stop flag; a
  /// no-op when none runs.
  void stop_mic_monitor();
};

/// What the clip and recording-toggle hotkeys share. Each field has its own
/// lock and no operation holds two at once.
struct HotkeyState {
  base::PoisonLock<hotkeys::ClipQueue> clip_queue{"hotkey state", {}};
  /// The source the toggle last paused; resumed again after every pause.
  base::PoisonLock<std::optional<std::string>> resume_source_id{"hotkey state", std::nullopt};
  base::PoisonLock<std::optional<hotkeys::RegisteredShortcut>> clip_shortcut{"hotkey state",
                                                                             std::nullopt};
  base::PoisonLock<std::optional<hotkeys::RegisteredShortcut>> toggle_shortcut{"hotkey state",
                                                                               std::nullopt};
  base::PoisonLock<std::optional<platform::clock::SteadyTime>> last_toggle_press{"hotkey state",
                                                                                 std::nullopt};
  std::atomic<bool> toggle_running{false};
  /// Set by a hotkey pause: the auto game recorder then does not start
  /// recording by itself (it also clears the flag).
  std::atomic<bool> paused_by_hotkey{false};
};

/// The background storage move's progress, idle at start. The move worker
/// holds a second reference, so the record outlives neither of them.
struct StorageMoveState {
  std::shared_ptr<base::PoisonLock<records::StorageMoveProgress>> progress =
      std::make_shared<base::PoisonLock<records::StorageMoveProgress>>(
          "storage move", records::StorageMoveProgress{});
  /// The latest batch's worker, for the quit road (commands/storage).
  std::mutex worker_mutex;
  std::shared_ptr<commands::storage::MoveWorker> worker;  // guarded by worker_mutex
};

}  // namespace torvex::app
