// The tray: icon choice by theme, scale and recording status; clicks, menu and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "app/src/app/process_flags.h"
#include "app/src/tray/tray.h"
#include "core/src/log/log.h"
#include "platform/sim/sim.h"
#include "platform/tray/sim.h"

namespace torvex::tray {
namespace {

using platform::tray::ButtonState;
using platform::tray::IconEvent;
using platform::tray::MouseButton;

// The result is dereferenced without a check, so only the four compiled-in sizes (16, 20, 24 and
// 32) may be passed.
platform::tray::Image decoded(IconVariant v, std::uint32_t size) {
  return *decode_png(icon_png(v, size));
}

TEST(TrayIcons, ScaleBucketsAndRecordingStatus) {
  // 1.125, 1.375 and 1.75 lie exactly halfway between two buckets and are exact in binary, so they
  // test that a tie goes to the smaller size. 0.5 and 3.0 lie outside the range and land on the
  // end buckets; an unknown scale counts as 1.0.
  const std::pair<std::optional<double>, std::uint32_t> scales[] = {
      {1.0, 16},  {1.125, 16}, {1.2, 20}, {1.375, 20}, {1.5, 24},
      {1.75, 24}, {2.0, 32},   {3.0, 32}, {0.5, 16},   {std::nullopt, 16}};
  for (const auto& [scale, size] : scales) {
    // An unknown scale is printed as -1 when the check fails.
    EXPECT_EQ(icon_size_for_scale(scale), size) << scale.value_or(-1);
  }
  // Only a JSON object holding the boolean true counts as recording. The string "true", the number
  // 1, an array and text that does not parse must all read as idle, without an error.
  const std::pair<const char*, bool> payloads[] = {{R"({"active":true,"source_id":"x"})", true},
                                                   {R"({"active":"true"})", false},
                                                   {R"({"active":false})", false},
                                                   {R"({"active":1})", false},
                                                   {"[true]", false},
                                                   {"not json", false},
                                                   {"", false}};
  for (const auto& [payload, active] : payloads) {
    EXPECT_EQ(recording_active(payload), active) << payload;
  }
}

TEST(TrayIcons, AllSixteenDecodeAtTheirSizesAndDiffer) {
  const IconVariant variants[] = {IconVariant::IdleLight, IconVariant::IdleDark,
                                  IconVariant::RecordingLight, IconVariant::RecordingDark};
  for (std::uint32_t size : {16u, 20u, 24u, 32u}) {
    std::vector<platform::tray::Image> images;
    for (auto v : variants) {
      auto image = decode_png(icon_png(v, size));
      // ASSERT rather than EXPECT, because the lines below dereference the image.
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(image->width, size);
      EXPECT_EQ(image->height, size);
      images.push_back(std::move(*image));
    }
    // Compares each pair once, six per size. Images of different sizes need no comparison, since
    // their dimensions were checked above.
    for (std::size_t a = 0; a < images.size(); ++a) {
      for (std::size_t b = a + 1; b < images.size(); ++b) EXPECT_NE(images[a], images[b]);
    }
  }
  EXPECT_TRUE(icon_png(IconVariant::IdleDark, 18).empty());
  // Not empty, so this gets past decode_png's own check for missing bytes and makes libpng refuse
  // the data.
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_png(junk));
}

// Builds hooks that record each call in the fixture's members, so a test can raise tray events and
// then look at counters, exit codes and stored tasks. The quit flag and the icon source outlive a
// single test and are put back around each one.
class TrayTest : public ::testing::Test {
 protected:
  // The flag belongs to the whole process; left set by an earlier test, it would make the next
  // "quit" return without doing anything.
  void SetUp() override { app::quit_requested_flag().store(false); }
  void TearDown() override {
    // An empty function makes icon_bytes fall back to the compiled-in icons.
    set_icon_source_for_test({});
    app::quit_requested_flag().store(false);
  }

  // The lambdas hold `this`, so the hooks must not be called once the fixture is gone.
  Hooks hooks() {
    Hooks h;
    h.show_main_window = [this] { ++shown; };
    h.main_window_exists = [this] { return window_exists; };
    h.emit_before_exit = [this] {
      ++before_exit;
      return emit_ok;
    };
    // Locked because the grace test calls this from a second thread while the test thread reads
    // the codes.
    h.exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
    };
    // Stores the task instead of running it, so the test chooses when, and on which thread, the
    // grace wait happens.
    h.spawn = [this](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
    // Keeps the tray's own callback; calling `listener` later plays the part of a status event.
    h.listen_recording_status = [this](std::function<void(std::string_view)> l) {
      listener = std::move(l);
    };
    h.clock = &clock;
    return h;
  }
  std::vector<int> exit_codes() {
    std::lock_guard lock(mutex);
    return exits;
  }

  platform::sim::ScopedReset sim{platform::sim::tray::reset};
  platform::clock::ManualClock clock;
  int shown = 0;
  int before_exit = 0;
  bool window_exists = true;
  bool emit_ok = true;
  std::mutex mutex;
  std::vector<int> exits;
  std::vector<std::function<void()>> tasks;
  std::function<void(std::string_view)> listener;
};

TEST_F(TrayTest, CreatedIdleForThemeAndScaleAndSwappedByStatus) {
  platform::sim::tray::set_light_theme(true);
  platform::sim::tray::set_scale(2.0);
  ASSERT_TRUE(create_tray(hooks()));
  auto state = platform::tray::state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->id, "torvex-tray");
  EXPECT_EQ(state->tooltip, "Torvex - recording in the background");
  ASSERT_EQ(state->menu.size(), 3u);
  EXPECT_EQ(state->menu[0].id, "open");
  EXPECT_EQ(state->menu[0].text, "Open Torvex");
  EXPECT_EQ(state->menu[1].id, "");
  EXPECT_EQ(state->menu[2].id, "quit");
  EXPECT_EQ(state->menu[2].text, "Quit Torvex");
  EXPECT_FALSE(state->menu_on_left_click);
  EXPECT_EQ(state->icon, decoded(IconVariant::IdleLight, 32));

  ASSERT_TRUE(listener);
  // Changing theme and scale does not touch the icon by itself. The next status payload reads both
  // again, and 1.375 ties between 20 and 24, giving 20.
  platform::sim::tray::set_light_theme(false);
  platform::sim::tray::set_scale(1.375);
  listener(R"({"active":true})");
  EXPECT_EQ(platform::tray::state()->icon, decoded(IconVariant::RecordingDark, 20));
  // A string is not the boolean true, so the icon goes back to idle.
  listener(R"({"active":"true"})");
  EXPECT_EQ(platform::tray::state()->icon, decoded(IconVariant::IdleDark, 20));

  // An image that does not decode keeps the old one, with a warning.
  set_icon_source_for_test(
      [](IconVariant, std::uint32_t) { return std::span<const std::uint8_t>(); });
  log::Capture cap;
  listener(R"({"active":true})");
  EXPECT_TRUE(cap.field("tray icon swap failed", "error").has_value());
  // The payload asked for the recording image, but the failed decode returns before set_icon, so
  // the idle one stays.
  EXPECT_EQ(platform::tray::state()->icon, decoded(IconVariant::IdleDark, 20));
}

TEST_F(TrayTest, CreationFailures) {
  platform::sim::tray::fail_create("Shell_NotifyIcon failed");
  EXPECT_EQ(create_tray(hooks()).error(), "Shell_NotifyIcon failed");
  // Clears the simulated failure, so the next error can only come from the image.
  platform::sim::tray::fail_create(std::nullopt);
  set_icon_source_for_test(
      [](IconVariant, std::uint32_t) { return std::span<const std::uint8_t>(); });
  EXPECT_FALSE(create_tray(hooks()));
  // The image is decoded before the tray is created, so a bad one leaves no tray behind.
  EXPECT_FALSE(platform::tray::state());
}

TEST_F(TrayTest, OnlyALeftButtonReleaseOpensTheWindow) {
  ASSERT_TRUE(create_tray(hooks()));
  // Each entry differs from the accepted event, a left click on release, in exactly one field: the
  // state, the button or the kind.
  const IconEvent ignored[] = {{IconEvent::Kind::Click, MouseButton::Left, ButtonState::Down},
                               {IconEvent::Kind::Click, MouseButton::Right, ButtonState::Up},
                               {IconEvent::Kind::Click, MouseButton::Middle, ButtonState::Up},
                               {IconEvent::Kind::DoubleClick, MouseButton::Left, ButtonState::Up},
                               {IconEvent::Kind::Enter, MouseButton::Left, ButtonState::Up},
                               {IconEvent::Kind::Move, MouseButton::Left, ButtonState::Up},
                               {IconEvent::Kind::Leave, MouseButton::Left, ButtonState::Up}};
  for (const auto& e : ignored) platform::tray::raise_icon_event(e);
  EXPECT_EQ(shown, 0);
  platform::tray::raise_icon_event({IconEvent::Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_EQ(shown, 1);
  platform::tray::raise_menu_event("open");
  // An unknown id is ignored, so the count goes from 1 to 2 through "open" alone.
  platform::tray::raise_menu_event("settings");
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(exit_codes().empty());
}

TEST_F(TrayTest, QuitWithTheWindowWaitsTheGraceOnceThenExits) {
  ASSERT_TRUE(create_tray(hooks()));
  platform::tray::raise_menu_event("quit");
  // The second "quit" finds the flag already set and returns, which leaves one emit and one task.
  platform::tray::raise_menu_event("quit");
  EXPECT_EQ(before_exit, 1);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(app::quit_requested_flag().load());
  platform::tray::raise_menu_event("open");  // still shows the window while quitting
  EXPECT_EQ(shown, 1);

  // The task blocks in the grace wait, so it needs its own thread while this one moves the clock.
  std::thread grace(tasks[0]);
  // Holds until the grace thread is waiting on the clock, so that both advances count towards its
  // 2500 ms.
  clock.wait_for_waiters(1);
  // One millisecond short of the grace period: no exit may happen yet. The next advance makes 2499
  // + 1 = 2500 and releases the wait.
  clock.advance(std::chrono::milliseconds(2499));
  EXPECT_TRUE(exit_codes().empty());
  clock.advance(std::chrono::milliseconds(1));
  grace.join();
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
}

TEST_F(TrayTest, QuitExitsAtOnceWithoutAWindowOrWhenTheEmitFails) {
  ASSERT_TRUE(create_tray(hooks()));
  // Without a window the condition stops before the emit hook, so before_exit stays 0 and exit
  // follows directly.
  window_exists = false;
  platform::tray::raise_menu_event("quit");
  EXPECT_EQ(before_exit, 0);
  EXPECT_EQ(exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(tasks.empty());

  // The first quit left the flag set; without this the second one would be ignored.
  app::quit_requested_flag().store(false);
  window_exists = true;
  emit_ok = false;
  platform::tray::raise_menu_event("quit");
  // This time the emit is tried and reports failure, so there is no grace wait and a second 0
  // joins the exit codes.
  EXPECT_EQ(before_exit, 1);
  EXPECT_EQ(exit_codes(), (std::vector<int>{0, 0}));
  EXPECT_TRUE(tasks.empty());
}

}  // namespace
}  // namespace torvex::tray
