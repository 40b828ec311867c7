/*
 * Builds the main WebView2 window, hides it to the tray on a close request, destroys it once it
 * has stayed hidden long enough, and builds it again on the next show. Both hiding and showing
 * advance `hide_generation_`, and each unload carries the number of its hide, so it gives up when
 * another hide or show has come since. A due unload passes from the timer's thread to a spawned
 * task and from there to the main thread, where the checks are repeated just before the destroy.
 * The geometry saved at that moment is what the recreation thread puts back.
 */
#include "app/src/window/main_window.h"

#include <fstream>
#include <thread>

#include "app/src/app/process_flags.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/events/frontend_events.h"
#include "app/src/records/events.h"
#include "app/src/settings/settings_file.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"
#include "platform/elevation/elevation.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::window {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::window";
// Counts the first try too, so at most two waits lie between attempts.
constexpr int kMaxAttempts = 3;

}  // namespace

platform::shell::window::Description main_window_description() {
  platform::shell::window::Description d;
  d.label = std::string(kMainLabel);
  d.title = "Torvexd";
  d.content = "index.html";
  d.inner_width = 1280;
  d.inner_height = 820;
  d.min_inner_width = 980;
  d.min_inner_height = 620;
  d.decorations = false;  // the interface draws its own title bar
  d.shadow = true;
  d.visible = true;
  d.focused = true;
  d.drag_drop = true;
  d.background[0] = 14;
  d.background[1] = 12;
  d.background[2] = 18;
  return d;
}

// Compares lower-cased text, so each marker must be written in lower case: "ELEMENT NOT FOUND"
// matches "element not found".
bool is_retryable_creation_error(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  for (std::string_view marker :
       {"0x80070490", "0x80070520", "element not found", "no such logon session"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

// Fills in the hooks left empty. `host` gets no default and must be set, since it is used without
// a check; with no `spawn`, a due unload is dropped.
MainWindow::MainWindow(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.load_config) deps_.load_config = [] { return settings::load(); };
  if (!deps_.app_data_dir)
    deps_.app_data_dir = [] { return platform::known_folders::app_data_dir(); };
  if (!deps_.elevated) deps_.elevated = [] { return platform::elevation::is_elevated(); };
  if (!deps_.run_on_main) deps_.run_on_main = [](std::function<void()> work) { work(); };
  if (!deps_.start_thread) {
    // `std::thread` throws when the system cannot start one. The hook reports that as false, and
    // show() acts on it.
    deps_.start_thread = [](std::function<void()> body) {
      try {
        std::thread(std::move(body)).detach();
        return true;
      } catch (const std::system_error&) {
        return false;
      }
    };
  }
}

// Looked up by label at each call, because the window may have been destroyed or rebuilt since.
// Null means that there is none at present.
std::shared_ptr<platform::shell::window::Window> MainWindow::window() const {
  return deps_.host->get(std::string(kMainLabel));
}

bool MainWindow::exists() const { return window() != nullptr; }

MainWindow::~MainWindow() { shutdown(); }

platform::clock::Clock& MainWindow::clock() {
  return deps_.clock != nullptr ? *deps_.clock : real_clock_;
}

bool MainWindow::sleep_for(std::chrono::nanoseconds d) { return timers_.sleep_for(clock(), d); }

// Can run twice, as the destructor calls it again: after the join the thread is no longer
// joinable. A retry wait in create() ends as well and returns its last error.
void MainWindow::shutdown() {
  timers_.stop();
  {
    // The flag changes under the mutex so that the timer cannot miss it between testing its
    // condition and going to sleep. The lock is released before the join, because the timer needs
    // it to leave its loop.
    std::lock_guard lock(unload_mutex_);
    unload_stopped_ = true;
    pending_unload_.reset();
  }
  unload_cv_.notify_all();
  // A thread cannot join itself, hence the comparison of ids.
  if (unload_thread_.joinable() && unload_thread_.get_id() != std::this_thread::get_id()) {
    unload_thread_.join();
  }
}

void MainWindow::emit_visibility(bool visible, std::string_view reason) {
  if (deps_.events == nullptr) return;
  deps_.events->emit(kVisibilityEvent, records::window_visibility_payload(reason, visible).value());
}

// The settings are read once, so all attempts use the same rendering mode. On failure the caller
// gets the error of the last attempt.
std::expected<void, std::string> MainWindow::create(bool visible) {
  const auto description = main_window_description();
  const bool hardware = deps_.load_config().general.webview_hardware_acceleration;
  const bool elevated = deps_.elevated();
  std::string last_error;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    platform::shell::window::BuildOptions options;
    options.visible = visible;
    bool custom_args = false;
    if (!hardware) {
      // Software rendering has a data folder of its own, because WebView2 does not let differing
      // browser arguments share one. Without the application-data folder, creation ends here and
      // is not retried.
      auto dir = deps_.app_data_dir();
      if (!dir) return std::unexpected(dir.error());
      options.data_folder = *dir / "webview-software-rendering";
      options.browser_args = std::string(kSoftwareArgs);
    } else if (std::getenv("TORVEX_WEBVIEW_DEFAULT_ARGS") == nullptr) {
      // Applies only while the variable is unset: even an empty value leaves `browser_args`
      // without a value.
      options.browser_args = std::string(kCustomArgs);
      custom_args = true;
    }
    auto built = deps_.host->build(description, options);
    if (built) {
      TORVEX_INFO(kTarget, "created main WebView2 window", log::display("attempt", attempt),
                  log::display("hardware_acceleration", hardware),
                  log::display("custom_args", custom_args), log::display("elevated", elevated),
                  log::display("minimized", deps_.started_minimized));
      return {};
    }
    last_error = built.error();
    const bool retryable = is_retryable_creation_error(last_error);
    TORVEX_ERROR(
        kTarget, "failed to create main WebView2 window",
        log::display("error_code", "webview2_startup"), log::display("attempt", attempt),
        log::display("max_attempts", kMaxAttempts), log::display("retryable", retryable),
        log::display("hardware_acceleration", hardware), log::display("elevated", elevated),
        log::display("minimized", deps_.started_minimized), log::display("error", last_error));
    if (!retryable || attempt == kMaxAttempts) break;
    // Waits 400 ms after the first failure and 800 ms after the second. Shutdown cuts the wait
    // short and ends the attempts.
    if (!sleep_for(std::chrono::milliseconds(400) * attempt)) break;
  }
  return std::unexpected(last_error);
}

bool MainWindow::handle_window_event(std::string_view label, WindowEventKind kind) {
  if (label != kMainLabel) return false;
  auto w = window();
  if (!w) return false;
  switch (kind) {
    case WindowEventKind::Resized: {
      auto minimized = w->is_minimized();
      // Without a known minimised state the memory level stays as it was.
      if (!minimized) return false;
      auto visible = w->is_visible();
      // A failed query counts as visible, so that the minimised state alone decides.
      const bool shown = visible ? *visible : true;
      set_memory_level(*minimized || !shown);
      return false;
    }
    case WindowEventKind::CloseRequested:
      // hidden() only does the bookkeeping and arms the timer; the window itself is hidden by the
      // call after it.
      hidden("close-to-tray");
      (void)w->hide();
      show_close_hint_once();
      return true;  // refuse the close: the window only hides
    case WindowEventKind::Other:
      return false;
  }
  return false;
}

void MainWindow::hidden(std::string_view reason) {
  set_memory_level(true);
  emit_visibility(false, reason);
  // `fetch_add` returns the old value, so 1 is added to get this hide's own number. From 4 the
  // hide becomes 5; a later show makes it 6, and the unload for 5 does nothing.
  const std::uint64_t generation = hide_generation_.fetch_add(1) + 1;
  schedule_unload(generation, kUnloadDelay);
}

void MainWindow::show() {
  // Advanced before the window is looked up, so that an unload already queued sees the show. The
  // timer itself is not disarmed.
  hide_generation_.fetch_add(1);
  if (auto w = window()) {
    (void)w->show();
    (void)w->unminimize();
    (void)w->set_focus();
    set_memory_level(false);
    emit_visibility(true, "reveal");
    return;
  }
  // `exchange` returns the earlier value: true means that a recreation is under way and will show
  // the window.
  if (recreating_.exchange(true)) return;
  if (!deps_.start_thread([this] { recreate(); })) {
    TORVEX_ERROR(kTarget, "failed to spawn thread");
    std::abort();
  }
}

void MainWindow::set_memory_level(bool low) {
  // Asks the webview only when the level changes. The flag moves even if there is no window or the
  // call fails, so repeating the same level does nothing.
  if (memory_low_.exchange(low) == low) return;
  auto w = window();
  if (!w) return;
  auto set = w->set_memory_level(low);
  if (set) {
    TORVEX_DEBUG(kTarget, "webview memory target level set", log::display("low", low));
  } else {
    TORVEX_DEBUG(kTarget, "webview memory target level unavailable", log::display("low", low),
                 log::display("error", set.error()));
  }
}

void MainWindow::save_geometry() {
  auto w = window();
  if (!w) return;
  const bool maximized = w->is_maximized().value_or(false);
  auto position = w->outer_position();
  auto size = w->inner_size();
  // Keeps the earlier geometry unless both position and size could be read.
  if (!position || !size) return;
  std::lock_guard lock(geometry_mutex_);
  geometry_ = SavedGeometry{position->x, position->y, size->width, size->height, maximized};
}

std::optional<SavedGeometry> MainWindow::saved_geometry() {
  std::lock_guard lock(geometry_mutex_);
  return geometry_;
}

// There is a single slot, so a new call replaces the deadline of an earlier one.
void MainWindow::schedule_unload(std::uint64_t generation, std::chrono::nanoseconds delay) {
  const auto due = clock().now_steady() + delay;
  {
    std::lock_guard lock(unload_mutex_);
    if (unload_stopped_) return;
    pending_unload_ = PendingUnload{generation, due};
    // Started once and kept for later hides. The check is made under the mutex, so two hides at
    // once cannot start two threads.
    if (!unload_thread_.joinable()) {
      try {
        unload_thread_ = std::thread([this] { run_unload_timer(); });
      } catch (const std::system_error&) {
        TORVEX_ERROR(kTarget, "failed to spawn thread");
        // No thread would serve this deadline. The window stays hidden, and the next hide tries to
        // start the thread again.
        pending_unload_.reset();
        return;
      }
    }
  }
  unload_cv_.notify_all();
}

void MainWindow::run_unload_timer() {
  std::unique_lock lock(unload_mutex_);
  while (!unload_stopped_) {
    if (!pending_unload_) {
      unload_cv_.wait(lock, [this] { return unload_stopped_ || pending_unload_.has_value(); });
      continue;
    }
    // A copy, because the slot can be replaced while the wait releases the mutex.
    const auto armed = *pending_unload_;
    // Woken early by a newer hide or by shutdown; otherwise the deadline.
    clock().wait_until(lock, unload_cv_, armed.due, [this, &armed] {
      return unload_stopped_ || !pending_unload_ ||
             pending_unload_->generation != armed.generation || pending_unload_->due != armed.due;
    });
    if (unload_stopped_) break;
    // The wait also ends when the slot was replaced, and then the loop starts over with the new
    // deadline. `due` is compared too, since the same generation can be armed again for a later
    // time.
    if (!pending_unload_ || pending_unload_->generation != armed.generation ||
        pending_unload_->due != armed.due || clock().now_steady() < armed.due) {
      continue;
    }
    // Emptied before the unlock, so that a deadline set while the task is handed over is not
    // wiped.
    pending_unload_.reset();
    // A `spawn` that ran the task at once could come back to schedule_unload(), which takes this
    // same mutex.
    lock.unlock();
    // The checks read the settings file: a runtime task, not this thread.
    if (deps_.spawn)
      deps_.spawn([this, generation = armed.generation] { unload_hidden(generation); });
    lock.lock();
  }
}

void MainWindow::unload_hidden(std::uint64_t generation) {
  if (hide_generation_.load() != generation) return;
  if (!deps_.load_config().general.free_memory_when_hidden) return;
  auto w = window();
  if (!w) return;
  auto visible = w->is_visible();
  // A failed query keeps the window: it is destroyed only when known to be hidden.
  if (!visible || *visible) return;
  if (app::ui_busy_flag().load()) {
    TORVEX_INFO(kTarget, "hidden window is busy rendering; keeping it for now");
    // Keeps the same generation, so a show before the recheck still cancels it. A window busy at
    // 180 s is looked at again at 240 s.
    schedule_unload(generation, kBusyRecheckDelay);
    return;
  }
  // The last checks and the destroy run together on the main thread, so a
  // show that arrives meanwhile keeps the window.
  deps_.run_on_main([this, generation] {
    if (hide_generation_.load() != generation) return;
    auto w = window();
    if (!w) return;
    auto visible = w->is_visible();
    if (!visible || *visible) return;
    // Must come before the destroy, while the window can still be asked for its place.
    save_geometry();
    auto destroyed = deps_.host->destroy(std::string(kMainLabel));
    if (!destroyed) {
      // The interface is still there: it stays ready for direct events.
      TORVEX_WARN(kTarget, "could not destroy the hidden main window",
                  log::display("error", destroyed.error()));
      return;
    }
    if (deps_.events != nullptr) deps_.events->mark_frontend_unloaded();
    // The destroyed page can no longer end its caption job.
    commands::caption_jobs::cancel_job_of_unloaded_page("main window destroyed");
    // Left set, the flag would put off the next window's unload by 60 s at a time.
    app::ui_busy_flag().store(false);
    TORVEX_INFO(kTarget, "destroyed the hidden main window to free memory");
  });
}

void MainWindow::recreate() {
  if (auto created = create(false); !created) {
    TORVEX_ERROR(kTarget, "could not recreate the main window",
                 log::display("error", created.error()));
  }
  if (auto w = window()) {
    if (auto g = saved_geometry()) {
      (void)w->set_size({g->width, g->height});
      (void)w->set_position({g->x, g->y});
      // Comes after size and position, so that the window has its normal place before it is
      // maximised.
      if (g->maximized) (void)w->maximize();
    }
    // The hide left the flag low, so this call is a change and reaches the new webview.
    set_memory_level(false);
    (void)w->show();
    (void)w->set_focus();
    TORVEX_INFO(kTarget, "recreated the main window");
  }
  // Cleared after a failure too, so that a later show can try again.
  recreating_.store(false);
}

void MainWindow::show_close_hint_once() {
  auto dir = deps_.app_data_dir();
  if (!dir) return;
  const auto marker = *dir / ".close-hint-shown";
  std::error_code ec;
  // The marker file keeps the hint to one showing across runs. If it cannot be checked, the hint
  // is left out.
  if (std::filesystem::exists(marker, ec) || ec) return;
  // The folder may not exist yet, and opening the stream would not create it.
  std::filesystem::create_directories(*dir, ec);
  {
    std::ofstream out(marker, std::ios::binary);
    out << "1";
  }
  (void)deps_.host->notify(std::string(kCloseHintTitle), std::string(kCloseHintBody));
}

}  // namespace torvex::window
