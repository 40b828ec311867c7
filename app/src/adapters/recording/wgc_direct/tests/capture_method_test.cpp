/*
 * Checks how choose_capture_method settles between graphics capture and DXGI desktop duplication,
 * run against simulated windows, adapters and devices. The outcome is a variant: a WgcChoice that
 * hands the context back, a running DxgiCaptureHandle, or a RecordingError. A source that does not
 * qualify and a duplication that cannot be set up both end in the first, each with its own logged
 * reason, while a failing frame handler ends in the last. The simulated state outlives a table
 * row, so the loops set it up again before each one.
 */
#include <gtest/gtest.h>

#include "app/src/adapters/recording/wgc_direct/tests/dxgi_fixture.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace win32 = platform::win32;
using testing::DxgiTest;
using testing::kGame;
namespace sim = platform::sim;

TEST(WindowSourceTest, OnlyWellFormedWindowIdsAreWindowSources) {
  struct Case {
    std::string id;
    std::optional<win32::Hwnd> handle;
  };
  // The digits are hexadecimal in either case, and one plus sign may precede them but a minus may
  // not. Sixteen f digits still fit the 64-bit handle and give its largest value;
  // 0x10000000000000000 is one more than that and is refused rather than wrapped to 0.
  for (const auto& c : std::vector<Case>{{"wgc://window/0x", {}},
                                         {"wgc://window/0x-1A", {}},
                                         {"wgc://window/0x+", {}},
                                         {"wgc://window/0x+1A2B", 0x1A2B},
                                         {"wgc://window/0x1a2B", 0x1A2B},
                                         {"wgc://window/0xffffffffffffffff", ~win32::Hwnd{0}},
                                         {"wgc://window/0x10000000000000000", {}},
                                         {"wgc://window/0x12g", {}},
                                         {"wgc://window/1A2B", {}},
                                         {"wgc://monitor/1", {}}}) {
    EXPECT_EQ(parse_window_source(c.id), c.handle) << c.id;
  }
}

class CaptureMethodTest : public DxgiTest {};

TEST_F(CaptureMethodTest, GraphicsCaptureRowsLogTheirReasonAndHandTheContextBack) {
  struct Case {
    std::string name;
    CaptureMethod method;
    bool border_hidden;
    std::string source;
    std::function<void()> arrange;
    std::string reason;
  };
  const std::string not_fullscreen = "game window does not cover its monitor (not fullscreen)";
  // Returns the arranging step instead of running it, so that the table can be built first and
  // each change made only in its own row. The rectangle is captured by value because the step runs
  // after this call has ended.
  auto game_rect = [](win32::Rect r) {
    return [r] { sim::win32::update_window(kGame, [r](auto& w) { w.frame = r; }); };
  };
  // An id without a usable handle, such as 0x or 0x-1A, counts as a monitor source even when DXGI
  // was asked for. The four "short" rows each miss the 1920x1080 monitor by one pixel on one side,
  // for example a right edge at 1919. The handle 0xbeef belongs to no simulated window, and a
  // window that cannot be measured counts as not fullscreen.
  const std::vector<Case> cases = {
      {"wgc always", CaptureMethod::Wgc, false, "wgc://window/0x1a2b", [] {},
       "capture method set to WGC"},
      {"auto with hideable border", CaptureMethod::Auto, true, "wgc://window/0x1a2b", [] {},
       "auto: WGC can hide its capture border on this Windows build"},
      {"empty handle", CaptureMethod::Auto, false, "wgc://window/0x", [] {},
       "monitor sources use WGC"},
      {"negative handle", CaptureMethod::Dxgi, false, "wgc://window/0x-1A", [] {},
       "monitor sources use WGC"},
      {"monitor", CaptureMethod::Dxgi, false, "wgc://monitor/1", [] {}, "monitor sources use WGC"},
      {"short left", CaptureMethod::Auto, false, "wgc://window/0x1a2b",
       game_rect({1, 0, 1920, 1080}), not_fullscreen},
      {"short top", CaptureMethod::Dxgi, false, "wgc://window/0x1a2b",
       game_rect({0, 1, 1920, 1080}), not_fullscreen},
      {"short right", CaptureMethod::Dxgi, false, "wgc://window/0x1a2b",
       game_rect({0, 0, 1919, 1080}), not_fullscreen},
      {"short bottom", CaptureMethod::Dxgi, false, "wgc://window/0x1a2b",
       game_rect({0, 0, 1920, 1079}), not_fullscreen},
      {"minimised", CaptureMethod::Dxgi, false, "wgc://window/0x1a2b",
       game_rect({-32000, -32000, -31840, -31972}), not_fullscreen},
      {"gone", CaptureMethod::Auto, false, "wgc://window/0xbeef", [] {}, not_fullscreen},
      {"no monitor info", CaptureMethod::Dxgi, false, "wgc://window/0x1a2b",
       [] { sim::win32::fail_get_monitor_info(win32::kEFail); }, not_fullscreen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what an earlier row may have changed, the window's rectangle and the monitor-info
    // failure, before this row's own arrangement. Without it one row's reason could come from
    // another's setup.
    sim::win32::set_windows({capture::testing::game_window()});
    sim::win32::fail_get_monitor_info(std::nullopt);
    c.arrange();
    log::Capture logs;
    auto ctx = context(c.source);
    // Keeps a second reference to the ring, since ctx is moved away in the call below. The test
    // needs it to show that the very same ring comes back, not a fresh one.
    auto ring = ctx.ring;
    auto outcome = choose_capture_method(c.method, c.border_hidden, std::move(ctx), dependencies());
    auto* wgc = std::get_if<WgcChoice>(&outcome);
    ASSERT_NE(wgc, nullptr);
    EXPECT_EQ(wgc->context.source_id, c.source);
    EXPECT_EQ(wgc->context.ring, ring);
    EXPECT_EQ(logs.field("recording capture method: WGC", "reason"), c.reason);
    EXPECT_EQ(logs.field("recording capture method: WGC", "requested"),
              std::string(capture_method_name(c.method)));
  }
}

// An explicit request for DXGI goes ahead although the border could be hidden; that flag turns
// only the automatic method to graphics capture.
TEST_F(CaptureMethodTest, CoveringWindowStartsDuplicationEvenWhereTheBorderHides) {
  // Exactly the monitor's size, and a DWM query that fails in favour of
  // GetWindowRect.
  sim::win32::update_window(kGame, [](auto& w) {
    w.frame_failure = win32::kEFail;
    w.window_rect = win32::Rect{0, 0, 1920, 1080};
  });
  log::Capture logs;
  auto outcome = choose(CaptureMethod::Dxgi, 60, true);
  auto* handle = std::get_if<DxgiCaptureHandle>(&outcome);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(logs.find("recording capture method: DXGI desktop duplication").size(), 1u);
  EXPECT_EQ(handle->thread.name(), "torvex-dxgi-capture");
  handle_ = std::make_unique<DxgiCaptureHandle>(std::move(*handle));
  // The stop flag is set before the gate opens and the join comes last, so the thread already has
  // its request to end when the test starts to wait for it. The end result and the cleared active
  // flag are read only after the join, when the thread can no longer change them.
  handle_->stop->store(true);
  open_gate();
  handle_->thread.join();
  EXPECT_TRUE(ended_ok());
  EXPECT_FALSE(dxgi_capture_active());
}

TEST_F(CaptureMethodTest, UnusableDuplicationFallsBackToGraphicsCaptureWithItsReason) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;
  };
  // Builds a step that edits the first monitor of the first adapter: it takes the current adapter
  // list, changes that entry and installs the list again, leaving the other facts of the fixture
  // as they were.
  auto monitor = [](auto change) {
    return [change] {
      auto adapters = sim::dxgi::adapters();
      change(adapters[0].monitors[0]);
      sim::dxgi::set_adapters(adapters);
    };
  };
  const std::vector<Case> cases = {
      {"no device",
       [] { sim::d3d11::fail_at(sim::d3d11::Point::CreateDevice, win32::kEOutOfMemory); },
       "D3D11 device creation failed: Windows API Error: " +
           win32::Error{win32::kEOutOfMemory}.text()},
      {"other adapter",
       [] {
         // The game's monitor hangs on the second adapter while the first has none added, so the
         // output is found on another GPU than the one the device belongs to.
         auto first = sim::dxgi::make_adapter(0x8086, 1);
         auto second = sim::dxgi::make_adapter(0x1002, 2);
         second.monitors.push_back(sim::dxgi::make_monitor(testing::kMonitor, 1));
         sim::dxgi::set_adapters({first, second});
       },
       "game monitor is driven by a different GPU than the encoder device"},
      {"duplicate fails",
       [] { sim::dxgi::fail_at(sim::dxgi::Point::DuplicateOutput, win32::kDxgiErrorUnsupported); },
       "DuplicateOutput failed: Windows API error: " +
           win32::Error{win32::kDxgiErrorUnsupported}.text()},
      {"format", monitor([](auto& m) { m.format = 24; }),
       "desktop format DXGI_FORMAT(24) is not 8-bit BGRA"},
      {"rotated", monitor([](auto& m) { m.rotation = platform::dxgi::Rotation::Rotate90; }),
       "monitor is rotated (DXGI_MODE_ROTATION(2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is set up by the framework once per test, not per row, so it is set up again
    // here to clear the failures and adapters the previous row installed.
    SetUp();
    c.arrange();
    log::Capture logs;
    auto outcome = choose();
    auto* wgc = std::get_if<WgcChoice>(&outcome);
    ASSERT_NE(wgc, nullptr);
    EXPECT_EQ(wgc->context.source_id, "wgc://window/0x1a2b");
    EXPECT_EQ(logs.field("DXGI duplication unavailable; recording capture method: WGC", "reason"),
              c.reason);
    // Falling back must happen before any frame reaches the handler, or the graphics capture that
    // follows would not start on an unused context.
    EXPECT_EQ(log_->frames.size(), 0u);
  }
}

TEST_F(CaptureMethodTest, HandlerFailureAndASilentEndAreAdapterFailures) {
  auto failing = dependencies();
  // Once duplication itself works, a handler that cannot be made is an error for the caller and
  // not a reason to fall back to graphics capture.
  failing.make_handler = [](CaptureHandlerContext, const ::torvex::capture::CaptureDevice&)
      -> std::expected<std::unique_ptr<capture::FrameHandler>, capture::HandlerError> {
    return std::unexpected(capture::HandlerError{"encoder missing"});
  };
  auto failed =
      choose_capture_method(CaptureMethod::Dxgi, false, context("wgc://window/0x1a2b"), failing);
  ASSERT_TRUE(std::holds_alternative<RecordingError>(failed));
  EXPECT_EQ(std::get<RecordingError>(failed).display(), "adapter failure: encoder missing");

  auto silent = dependencies();
  // The thread ends here without reporting success or failure. The starting side has to notice
  // that and return an error instead of waiting for a report that will not come.
  silent.make_handler = [](CaptureHandlerContext, const ::torvex::capture::CaptureDevice&)
      -> std::expected<std::unique_ptr<capture::FrameHandler>, capture::HandlerError> {
    ::torvex::capture::end_thread_abnormally("gone");
  };
  auto ended =
      choose_capture_method(CaptureMethod::Dxgi, false, context("wgc://window/0x1a2b"), silent);
  ASSERT_TRUE(std::holds_alternative<RecordingError>(ended));
  EXPECT_EQ(std::get<RecordingError>(ended).display(),
            "adapter failure: DXGI capture thread exited during startup");
  // Even the abnormal end has to balance the Windows Runtime initializations that were made, so
  // none may be left over.
  EXPECT_EQ(sim::winrt::outstanding_ro_initializations(), 0);
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
