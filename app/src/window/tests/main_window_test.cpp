// Window "main": creation retries, close to tray, memory level, unload after
// 180 s hidden, and recreation at the saved place.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/src/app/process_flags.h"
#include "app/src/events/frontend_events.h"
#include "app/src/window/main_window.h"

#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"
#include "platform/shell/window/sim.h"
#include "platform/sim/sim.h"

namespace torvex::window {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs MainWindow on a headless simulated host and a clock that moves only when told. Spawned
// tasks wait in `tasks` until run_next_task(), so each test decides when an unload check happens.
// Emitted events are kept as "name payload" strings.
class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest()
      : events(events::Shell{[this](std::string_view e, const std::string& payload) {
                               // Events may come from the test's thread, an unload task or the
                               // recreation thread.
                               std::lock_guard lock(mutex);
                               emitted.push_back(std::string(e) + " " + payload);
                             },
                             [] { return true; }}) {
    // The process id and test name keep tests that run side by side from sharing the close-hint
    // marker.
    dir = fs::temp_directory_path() /
          ("main-window-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    ::unsetenv("TORVEX_WEBVIEW_DEFAULT_ARGS");
    // The flag belongs to the whole process, so it is cleared before and after each test.
    app::ui_busy_flag().store(false);
  }
  ~MainWindowTest() override {
    // Destroying a joinable `std::thread` ends the process, so the ones left over are joined
    // first.
    for (auto& t : threads) t.join();
    fs::remove_all(dir);
    ::unsetenv("TORVEX_WEBVIEW_DEFAULT_ARGS");
    app::ui_busy_flag().store(false);
  }

  // May be called again within a test: `emplace` destroys the earlier MainWindow, whose shutdown
  // joins its timer thread. `main_queue_enabled` must be set before the call, because the hook is
  // chosen here.
  MainWindow& make() {
    Deps deps;
    deps.host = &host;
    deps.events = &events;
    deps.spawn = [this](std::function<void()> task) {
      {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
      }
      task_posted.notify_all();
    };
    deps.clock = &clock;
    // Reads the fixture's `config` at each call, so a test can change a setting after make().
    deps.load_config = [this] { return config; };
    deps.app_data_dir = [this]() -> std::expected<fs::path, std::string> { return dir; };
    deps.elevated = [] { return false; };
    if (main_queue_enabled) {
      // Holds the work back until the test runs it, which leaves room for a show in between.
      // Without this hook the work runs at once on the task's thread.
      deps.run_on_main = [this](std::function<void()> work) {
        std::lock_guard lock(mutex);
        main_queue.push_back(std::move(work));
      };
    }
    deps.start_thread = [this](std::function<void()> body) {
      // Counts the recreation threads, so that a test can prove that two shows start only one.
      ++thread_starts;
      threads.emplace_back(std::move(body));
      return true;
    };
    window.emplace(std::move(deps));
    return *window;
  }
  // Runs the next spawned task on its own thread, once the timer posted it.
  void run_next_task() {
    // Moving the clock only wakes the timer's thread, which posts the task a moment later; hence
    // the wait, up to 30 s of real time. The task may still be running on return, so
    // join_threads() must come before its effects are checked.
    std::function<void()> task;
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(task_posted.wait_for(lock, 30s, [this] { return !tasks.empty(); }));
      task = std::move(tasks.front());
      tasks.erase(tasks.begin());
    }
    threads.emplace_back(std::move(task));
  }
  std::size_t pending_tasks() {
    std::lock_guard lock(mutex);
    return tasks.size();
  }
  std::vector<std::string> events_seen() {
    std::lock_guard lock(mutex);
    return emitted;
  }
  void join_threads() {
    for (auto& t : threads) t.join();
    // Emptied so that the destructor does not join the same threads again, which would throw.
    threads.clear();
  }

  platform::sim::ScopedReset sim{platform::sim::window::reset};
  platform::shell::window::Host host{platform::shell::window::Backend::Headless, nullptr};
  platform::clock::ManualClock clock;
  records::AppConfig config;
  events::FrontendEvents events;
  // Declared after the host, clock and events it points to, so it is destroyed before them.
  std::optional<MainWindow> window;
  fs::path dir;
  std::mutex mutex;
  std::vector<std::string> emitted;
  std::vector<std::function<void()>> tasks;
  std::condition_variable task_posted;
  std::vector<std::thread> threads;
  int thread_starts = 0;
  bool main_queue_enabled = false;
  std::vector<std::function<void()>> main_queue;
};

TEST_F(MainWindowTest, BrowserArgumentsFollowTheRenderingMode) {
  struct Case {
    bool hardware;
    bool env;
    std::optional<std::string> args;
    bool software_folder;
    const char* custom_args;
  };
  // The last two rows differ only in the environment variable and expect the same result: software
  // rendering does not look at it.
  const Case cases[] = {{true, false, std::string(kCustomArgs), false, "true"},
                        {true, true, std::nullopt, false, "false"},
                        {false, true, std::string(kSoftwareArgs), true, "false"},
                        {false, false, std::string(kSoftwareArgs), true, "false"}};
  for (const auto& c : cases) {
    // Set to an empty value on purpose, since its presence alone switches the custom arguments
    // off.
    if (c.env) {
      ::setenv("TORVEX_WEBVIEW_DEFAULT_ARGS", "", 1);
    } else {
      ::unsetenv("TORVEX_WEBVIEW_DEFAULT_ARGS");
    }
    config.general.webview_hardware_acceleration = c.hardware;
    auto& w = make();
    log::Capture cap;
    ASSERT_TRUE(w.create(true));
    auto state = host.get("main")->state();
    EXPECT_EQ(state.options.browser_args, c.args);
    EXPECT_EQ(state.options.data_folder.has_value(), c.software_folder);
    if (c.software_folder) {
      EXPECT_EQ(*state.options.data_folder, dir / "webview-software-rendering");
    }
    EXPECT_EQ(cap.field("created main WebView2 window", "custom_args"), c.custom_args);
    EXPECT_EQ(cap.field("created main WebView2 window", "attempt"), "1");
    // Frees the label "main" for the window of the next case.
    ASSERT_TRUE(host.destroy("main"));
  }
}

TEST_F(MainWindowTest, TransientCreationFailuresAreRetriedAfter400And800Ms) {
  EXPECT_TRUE(is_retryable_creation_error("WebView2: ELEMENT NOT FOUND"));
  EXPECT_TRUE(is_retryable_creation_error("failed (0x80070490)"));
  EXPECT_FALSE(is_retryable_creation_error("access denied"));

  auto& w = make();
  // The first two builds fail with texts that match a marker, and the third succeeds.
  platform::sim::window::fail_builds({"Element not found.", "error 0x80070520"});
  log::Capture cap;
  std::expected<void, std::string> result;
  // create() blocks in its waits between attempts, so it runs on a thread of its own while this
  // one moves the clock.
  std::thread creator([&] { result = w.create(true); });
  // The clock may move only once create() is waiting. Moved earlier, it would push the deadline
  // back by the same amount and the wait would not end.
  clock.wait_for_waiters(1);
  // One millisecond short of the first 400 ms wait, so there must be no second attempt yet.
  clock.advance(399ms);
  EXPECT_FALSE(host.get("main"));
  clock.advance(1ms);
  clock.wait_for_waiters(1);
  // The second wait is 400 ms times 2, which puts the third attempt at 1200 ms.
  clock.advance(800ms);
  creator.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(cap.find("failed to create main WebView2 window").size(), 2u);
  EXPECT_EQ(cap.field("created main WebView2 window", "attempt"), "3");

  // A lasting failure or a permanent one is returned.
  ASSERT_TRUE(host.destroy("main"));
  platform::sim::window::fail_builds({"access denied"});
  // This text matches no marker, so create() returns without waiting and can be called on the
  // test's own thread.
  EXPECT_EQ(w.create(true).error(), "access denied");
  platform::sim::window::fail_builds(
      {"no such logon session", "no such logon session", "no such logon session"});
  // Three failures use up the attempts. No wait follows the third, so two moves of the clock are
  // enough for the join.
  std::thread again([&] { result = w.create(true); });
  clock.wait_for_waiters(1);
  clock.advance(400ms);
  clock.wait_for_waiters(1);
  clock.advance(800ms);
  again.join();
  EXPECT_EQ(result.error(), "no such logon session");
}

TEST_F(MainWindowTest, CloseHidesToTrayAndShowsTheHintOnce) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  // True tells the caller to refuse the close; the window is hidden but still exists.
  EXPECT_TRUE(w.handle_window_event("main", WindowEventKind::CloseRequested));
  auto state = host.get("main")->state();
  EXPECT_FALSE(state.visible);
  EXPECT_EQ(state.memory_low, true);
  EXPECT_EQ(events_seen(),
            std::vector<std::string>{
                R"(torvex://window-visibility {"reason":"close-to-tray","visible":false})"});
  std::stringstream marker;
  marker << std::ifstream(dir / ".close-hint-shown").rdbuf();
  EXPECT_EQ(marker.str(), "1");
  ASSERT_EQ(host.notifications().size(), 1u);
  EXPECT_EQ(host.notifications()[0].title, "Torvex is still running");

  w.show();
  EXPECT_TRUE(w.handle_window_event("main", WindowEventKind::CloseRequested));
  // The second close finds the marker written by the first, so the count stays at 1.
  EXPECT_EQ(host.notifications().size(), 1u);
  EXPECT_FALSE(w.handle_window_event("other", WindowEventKind::CloseRequested));
}

TEST_F(MainWindowTest, ShowWithinTheDelayKeepsTheWindow) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  auto original = host.get("main");
  // The same order as in the close handler: bookkeeping first, then the window is hidden.
  w.hidden("close-to-tray");
  (void)original->hide();
  w.show();
  // The same pointer shows that the window was kept, not built anew.
  EXPECT_EQ(host.get("main"), original);
  EXPECT_TRUE(original->state().visible);
  EXPECT_TRUE(original->state().focused);
  EXPECT_EQ(original->state().memory_low, false);
  EXPECT_EQ(events_seen().back(),
            R"(torvex://window-visibility {"reason":"reveal","visible":true})");

  // The unload task of that hide finds the generation moved on.
  clock.wait_for_waiters(1);
  // The show did not disarm the timer, so the task is still posted at 180 s. It carries generation
  // 1 while the show has moved the count to 2, and returns at its first check.
  clock.advance(kUnloadDelay);
  run_next_task();
  join_threads();
  EXPECT_EQ(host.get("main"), original);
}

TEST_F(MainWindowTest, HiddenWindowIsDestroyedAfter180sUnlessBusyOrTheSettingIsOff) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  auto win = host.get("main");
  // Place and size are set before maximising; these are the values expected back after the
  // recreation.
  ASSERT_TRUE(win->set_size({1600, 900}));
  ASSERT_TRUE(win->set_position({-20, 40}));
  ASSERT_TRUE(win->maximize());

  events.mark_frontend_ready();
  // The page's caption job, which the destroyed page can never cancel.
  auto& jobs = commands::caption_jobs::CaptionJobRegistry::global();
  // The registry is shared by the whole process, so the job begun here is also the one that the
  // unload cancels.
  ASSERT_TRUE(jobs.begin().has_value());
  app::ui_busy_flag().store(true);
  w.hidden("close-to-tray");
  (void)win->hide();
  clock.wait_for_waiters(1);
  log::Capture cap;
  clock.advance(kUnloadDelay);
  run_next_task();
  join_threads();
  // At 180 s the busy flag keeps the window, and the task arms a second check.
  EXPECT_TRUE(host.get("main"));
  EXPECT_EQ(cap.find("hidden window is busy rendering; keeping it for now").size(), 1u);

  app::ui_busy_flag().store(false);
  // The recheck was armed by the task just joined; the timer's thread must be waiting on it before
  // the clock moves by 60 s.
  clock.wait_for_waiters(1);
  clock.advance(kBusyRecheckDelay);
  run_next_task();
  join_threads();
  EXPECT_FALSE(host.get("main"));
  // A successful destroy withdraws the ready state set earlier in the test.
  EXPECT_FALSE(events.frontend_ready());
  EXPECT_EQ(cap.find("destroyed the hidden main window to free memory").size(), 1u);
  EXPECT_EQ(w.saved_geometry(), (SavedGeometry{-20, 40, 1600, 900, true}));
  EXPECT_EQ(cap.find("cancelled the caption job of an unloaded page").size(), 1u);
  // A new job can begin because the one of the destroyed page was cancelled. It is cancelled in
  // turn, so that no job stays in the shared registry.
  auto next_job = jobs.begin();
  ASSERT_TRUE(next_job.has_value()) << next_job.error();
  ASSERT_TRUE(jobs.cancel(*next_job).has_value());

  // Showing recreates it hidden, puts it back, then shows it; two shows start one thread.
  w.show();
  // Either finds `recreating_` set and returns, or finds the new window and shows it; neither
  // starts a second thread.
  w.show();
  join_threads();
  EXPECT_EQ(thread_starts, 1);
  auto again = host.get("main");
  ASSERT_TRUE(again);
  const auto state = again->state();
  // `options.visible` is what the build was asked for, `visible` the state now: built hidden,
  // shown afterwards.
  EXPECT_FALSE(state.options.visible);
  EXPECT_TRUE(state.visible);
  EXPECT_TRUE(state.focused);
  EXPECT_TRUE(state.maximized);
  EXPECT_EQ(state.size.width, 1600u);
  EXPECT_EQ(state.position.x, -20);
  EXPECT_FALSE(w.recreating());
  EXPECT_EQ(cap.find("recreated the main window").size(), 1u);

  // With the setting off the hidden window stays.
  config.general.free_memory_when_hidden = false;
  w.hidden("close-to-tray");
  (void)again->hide();
  clock.wait_for_waiters(1);
  clock.advance(kUnloadDelay);
  // The timer still posts its task with the setting off; the task reads the setting and leaves the
  // window alone.
  run_next_task();
  join_threads();
  EXPECT_EQ(host.get("main"), again);
}

TEST_F(MainWindowTest, OnlyTheLastHidesTimerCanDestroy) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  auto win = host.get("main");
  // Armed at 0 s for 180 s, as generation 1.
  w.hidden("close-to-tray");
  clock.wait_for_waiters(1);
  clock.advance(100s);
  w.show();
  // Armed at 100 s for 280 s, as generation 3 after the show took 2. It replaces the first
  // deadline in the timer's only slot.
  w.hidden("close-to-tray");
  (void)win->hide();
  // The first hide's 180 s pass while the window is hidden again: nothing is due.
  clock.advance(80s);
  EXPECT_EQ(pending_tasks(), 0u);
  EXPECT_TRUE(host.get("main"));
  // The timer must be waiting on the 280 s deadline before the clock moves from 180 s to 280 s.
  clock.wait_for_waiters(1);
  clock.advance(100s);  // the last hide's 180 s
  run_next_task();
  join_threads();
  EXPECT_FALSE(host.get("main"));
}

// The wait runs on the timer's own thread: hides and shows in a row hand no
// sleeping task to the runtime, whose workers also serve the bridge.
TEST_F(MainWindowTest, HideShowCyclesHoldNoRuntimeTask) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  auto win = host.get("main");
  // Eight rounds of 5 s take 40 s, well short of any hide's 180 s, so no task may be posted.
  for (int i = 0; i < 8; ++i) {
    w.hidden("close-to-tray");
    (void)win->hide();
    clock.wait_for_waiters(1);
    clock.advance(5s);
    w.show();
  }
  EXPECT_EQ(pending_tasks(), 0u);
  // Eight hides leave one waiter: they share one thread, which waits for the newest deadline only.
  EXPECT_EQ(clock.waiter_count(), 1u);
  w.hidden("close-to-tray");
  (void)win->hide();
  clock.wait_for_waiters(1);
  // The ninth hide, at 40 s, is due at 220 s, which this step reaches exactly.
  clock.advance(kUnloadDelay);
  run_next_task();
  join_threads();
  // One task was posted and run; the eight replaced deadlines added none.
  EXPECT_EQ(pending_tasks(), 0u);
  EXPECT_FALSE(host.get("main"));
}

TEST_F(MainWindowTest, ResizeSetsTheMemoryLevelFromMinimisedAndVisible) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  auto win = host.get("main");
  // Minimised but not hidden: either condition is enough for the low level.
  ASSERT_TRUE(win->minimize());
  w.handle_window_event("main", WindowEventKind::Resized);
  EXPECT_EQ(win->state().memory_low, true);
  ASSERT_TRUE(win->unminimize());
  w.handle_window_event("main", WindowEventKind::Resized);
  EXPECT_EQ(win->state().memory_low, false);

  // A failed visibility query counts as visible; a failed minimised query does nothing.
  platform::sim::window::fail("is_visible", "gone");
  w.handle_window_event("main", WindowEventKind::Resized);
  EXPECT_EQ(win->state().memory_low, false);
  platform::sim::window::fail("is_visible", std::nullopt);
  ASSERT_TRUE(win->hide());
  platform::sim::window::fail("is_minimized", "gone");
  // The window is hidden now, which would mean the low level, but the failed minimised query
  // returns before that is looked at.
  w.handle_window_event("main", WindowEventKind::Resized);
  EXPECT_EQ(win->state().memory_low, false);

  // Without the webview interface the flag still moves and a debug line says why.
  platform::sim::window::fail("is_minimized", std::nullopt);
  platform::sim::window::set_memory_interface_missing(true);
  log::Capture cap;
  // The window is still hidden, so the level goes from false to true and the call is really made.
  // An unchanged level would return early and log nothing.
  w.handle_window_event("main", WindowEventKind::Resized);
  EXPECT_EQ(cap.field("webview memory target level unavailable", "error"), "interface unavailable");
}

}  // namespace
}  // namespace torvex::window

namespace torvex::window {
namespace {

TEST_F(MainWindowTest, ShutdownEndsAPendingUnloadWithoutActing) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  w.hidden("close-to-tray");
  (void)host.get("main")->hide();
  clock.wait_for_waiters(1);
  // Joins the timer's thread, so the test would hang here if shutdown did not end the wait.
  w.shutdown();
  join_threads();  // returns without the clock moving
  EXPECT_TRUE(host.get("main"));
}

}  // namespace
}  // namespace torvex::window

namespace torvex::window {
namespace {

TEST_F(MainWindowTest, AFailedDestroyKeepsTheInterfaceReady) {
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  events.mark_frontend_ready();
  app::ui_busy_flag().store(true);
  w.hidden("close-to-tray");
  (void)host.get("main")->hide();
  app::ui_busy_flag().store(false);
  // Makes the last step fail after all the checks have passed.
  platform::sim::window::fail("destroy", "window is locked");
  clock.wait_for_waiters(1);
  log::Capture cap;
  clock.advance(kUnloadDelay);
  run_next_task();
  join_threads();
  EXPECT_EQ(cap.field("could not destroy the hidden main window", "error"), "window is locked");
  // The ready state is withdrawn only after a successful destroy.
  EXPECT_TRUE(events.frontend_ready());
  // Goes out at once because the interface still counts as ready.
  events.emit_when_ready("torvex://clip-save-failed", json::Value());
  EXPECT_EQ(events_seen().back(), "torvex://clip-save-failed null");
}

TEST_F(MainWindowTest, AShowRacingTheUnloadKeepsTheWindow) {
  // Set before make(), which installs the queue only when this is true.
  main_queue_enabled = true;
  auto& w = make();
  ASSERT_TRUE(w.create(true));
  w.hidden("close-to-tray");
  (void)host.get("main")->hide();
  clock.wait_for_waiters(1);
  clock.advance(kUnloadDelay);
  run_next_task();
  join_threads();
  ASSERT_EQ(main_queue.size(), 1u);  // the destroy waits for the main thread
  w.show();                          // which runs the show first
  // The queued work carries generation 1 while the show has made it 2, so it returns before saving
  // the geometry or destroying anything.
  main_queue[0]();
  EXPECT_TRUE(host.get("main"));
  EXPECT_TRUE(host.get("main")->state().visible);
}

}  // namespace
}  // namespace torvex::window
