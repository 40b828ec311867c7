#pragma once
// Window "main" and its hide-to-tray life cycle: closing hides it, a hidden
// webview is asked to use little memory, a window hidden for 180 s may be
// destroyed (unless the interface is busy), and showing it again recreates
// it hidden at its old place and size before showing it. One per process;
// shared by the main thread, the runtime's tasks, the recreation thread and
// the unload timer's own thread (the wait never holds a runtime worker).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/src/records/app_config.h"
#include "platform/clock/clock.h"
#include "platform/clock/interruptible.h"
#include "platform/shell/window/window.h"

namespace torvex::events {
class FrontendEvents;
}

namespace torvex::window {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kVisibilityEvent = "torvex://window-visibility";
inline constexpr std::chrono::seconds kUnloadDelay{180};
inline constexpr std::chrono::seconds kBusyRecheckDelay{60};
inline constexpr std::string_view kCustomArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required --force-gpu-mem-discardable-limit-mb=96";
inline constexpr std::string_view kSoftwareArgs =
    "--disable-gpu --disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";
inline constexpr std::string_view kCloseHintTitle = "Torvex is still running";
inline constexpr std::string_view kCloseHintBody =
    "Recording continues in the background. Find Torvex in your tray to reopen or quit.";

/// The one window the application describes.
platform::shell::window::Description main_window_description();

/// True for the transient start-up failures worth another attempt.
bool is_retryable_creation_error(std::string_view text);

/// What the life cycle needs from the rest of the program.
struct Deps {
  platform::shell::window::Host* host = nullptr;
  events::FrontendEvents* events = nullptr;          // null: no events
  std::function<void(std::function<void()>)> spawn;  // asynchronous runtime: due unload checks
  platform::clock::Clock* clock = nullptr;           // null: the real clock
  std::function<records::AppConfig()> load_config;   // default: the settings file
  std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
  std::function<bool()> elevated;
  bool started_minimized = false;
  /// Runs window work on the main thread (default: at once, on the caller).
  std::function<void(std::function<void()>)> run_on_main;
  /// The thread that recreates the window; false when it cannot start.
  std::function<bool(std::function<void()>)> start_thread;
};

struct SavedGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool maximized = false;
  bool operator==(const SavedGeometry&) const = default;
};

/// A window event of "main" (or another label, which is ignored).
enum class WindowEventKind { Resized, CloseRequested, Other };

class MainWindow {
 public:
  explicit MainWindow(Deps deps);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  /// Creates "main" with up to 3 attempts for transient failures.
  std::expected<void, std::string> create(bool visible);
  /// Returns true when a close request must be refused (it was handled).
  bool handle_window_event(std::string_view label, WindowEventKind kind);
  void hidden(std::string_view reason);
  void show();
  void set_memory_level(bool low);
  void save_geometry();
  /// Task body, once the unload timer is due: destroys the hidden window if
  /// it still should go.
  void unload_hidden(std::uint64_t generation);
  /// Arms the unload timer for `generation` (replacing an earlier hide's).
  void schedule_unload(std::uint64_t generation, std::chrono::nanoseconds delay);
  void recreate();
  void show_close_hint_once();

  /// Ends pending timers at exit (their tasks return without acting).
  void shutdown();

  bool exists() const;
  std::uint64_t hide_generation() const { return hide_generation_.load(); }
  std::optional<SavedGeometry> saved_geometry();
  bool recreating() const { return recreating_.load(); }

 private:
  std::shared_ptr<platform::shell::window::Window> window() const;
  void emit_visibility(bool visible, std::string_view reason);
  // False when shutdown cut the wait short.
  bool sleep_for(std::chrono::nanoseconds d);
  platform::clock::Clock& clock();
  void run_unload_timer();

  Deps deps_;
  platform::clock::Interruptible timers_;
  std::atomic<std::uint64_t> hide_generation_{0};
  std::atomic<bool> memory_low_{false};
  std::atomic<bool> recreating_{false};
  std::mutex geometry_mutex_;
  std::optional<SavedGeometry> geometry_;

  // The unload timer: one deadline (the last hide's), waited for on a thread
  // of its own.
  struct PendingUnload {
    std::uint64_t generation = 0;
    platform::clock::SteadyTime due;
  };
  std::mutex unload_mutex_;
  std::condition_variable unload_cv_;
  std::optional<PendingUnload> pending_unload_;  // guarded by unload_mutex_
  bool unload_stopped_ = false;                  // guarded by unload_mutex_
  std::thread unload_thread_;                    // started with the first hide
  platform::clock::RealClock real_clock_;
};

}  // namespace torvex::window
