/*
 * Tests the session option choices, the title-bar arithmetic and the COM behaviour of the capture
 * delegates against the simulated platform. Each test sets up properties, window sizes or failures
 * in the simulation and then calls the real code. The delegate tests use an object with null
 * collaborators, since they exercise interface queries and reference counts without delivering an
 * event.
 */
#include <gtest/gtest.h>

#include "app/src/adapters/recording/capture/delegates.h"
#include "app/src/adapters/recording/capture/options.h"
#include "app/src/adapters/recording/capture/tests/sim_world.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::capture {
namespace {

using namespace std::chrono_literals;
using testing::SimWorld;
namespace win32 = platform::win32;
namespace sim = platform::sim;

class OptionsTest : public SimWorld {};

TEST_F(OptionsTest, FramePacingIsAQuarterFrameWhereThePlatformHasTheInterval) {
  struct Case {
    std::uint32_t fps;
    std::chrono::nanoseconds interval;
  };
  // The interval is 1 / (4 * fps) rounded to whole nanoseconds: 144 fps gives 1 / 576 s, or
  // 1,736,111 ns. A rate of 0 counts as 1, hence the same 250 ms in the first two cases.
  for (const auto& c : {Case{0, 250ms}, Case{1, 250ms}, Case{30, 8'333'333ns},
                        Case{60, 4'166'667ns}, Case{144, 1'736'111ns}}) {
    auto options = apply_wgc_frame_pacing(c.fps);
    EXPECT_EQ(options.min_update_interval, c.interval) << c.fps;
    EXPECT_EQ(options.border, BorderChoice::WithoutBorder);
  }
}

TEST_F(OptionsTest, FramePacingFallsBackWhenAPropertyIsMissingOrTheQuestionFails) {
  log::Capture logs;
  sim::wgc::set_property_present("MinUpdateInterval", false);
  sim::wgc::set_property_present("IsBorderRequired", false);
  auto missing = apply_wgc_frame_pacing(60);
  EXPECT_EQ(missing.border, BorderChoice::Default);
  EXPECT_FALSE(missing.min_update_interval);
  // Checked before the later calls, which also go without an interval and log the same line again.
  EXPECT_EQ(logs.find("WGC MinUpdateInterval unavailable; using software frame pacing").size(), 1u);

  sim::wgc::set_property_present("MinUpdateInterval", true);
  sim::wgc::set_property_present("IsBorderRequired", true);
  // Both properties are present again, so the defaults below can come only from the failing query.
  sim::wgc::fail_at(sim::wgc::Point::PropertyQuery, win32::kEFail);
  auto failing = apply_wgc_frame_pacing(60);
  EXPECT_EQ(failing.border, BorderChoice::Default);
  EXPECT_FALSE(failing.min_update_interval);

  sim::wgc::clear(sim::wgc::Point::PropertyQuery);
  // With the query working and the properties present, the missing contract alone must be enough
  // to turn the interval off.
  sim::wgc::set_contract_present(false);
  EXPECT_FALSE(apply_wgc_frame_pacing(60).min_update_interval);
}

TEST_F(OptionsTest, TitleBarHeightScalesTheClientAreaByTheWindowDpi) {
  struct Case {
    std::uint32_t dpi;
    std::int32_t frame_height;
    std::int32_t client_height;
    std::uint32_t expected;
  };
  // The third case pins down the truncation: 611 * 120 / 96 is 763.75, cut to 763, and 800 - 763
  // gives 37.
  for (const auto& c :
       {Case{144, 1000, 640, 40}, Case{96, 1080, 1049, 31}, Case{120, 800, 611, 37}}) {
    sim::win32::update_window(testing::kGame, [&](sim::win32::Window& w) {
      w.dpi = c.dpi;
      w.frame = {0, 0, 1280, c.frame_height};
      w.client = {0, 0, 1280, c.client_height};
    });
    EXPECT_EQ(window_title_bar_height(testing::kGame), c.expected) << c.dpi;
  }
}

TEST_F(OptionsTest, TitleBarHeightReportsTheFailingCall) {
  // Only the client query is made to fail, so the frame query before it succeeds and the error
  // must come from the second call.
  sim::win32::update_window(
      testing::kGame, [](sim::win32::Window& w) { w.client_failure = win32::kEAccessDenied; });
  auto height = window_title_bar_height(testing::kGame);
  ASSERT_FALSE(height);
  EXPECT_EQ(height.error().display(),
            "A Windows API call failed: " + win32::Error{win32::kEAccessDenied}.text());
  EXPECT_FALSE(window_title_bar_height(0xDEAD));
}

// A delegate with nothing behind it: only its COM identity is looked at.
ComRef<ClosedDelegate> bare_delegate() {
  return ClosedDelegate::create({std::make_shared<std::atomic<bool>>(false), nullptr, nullptr, 0});
}

TEST_F(OptionsTest, DelegatesAnswerTheirInterfacesAndClearThePointerOtherwise) {
  struct Case {
    win32::Guid iid;
    win32::Hresult expected;
  };
  auto delegate = bare_delegate();
  for (const auto& c :
       {Case{win32::kIidIUnknown, win32::kSOk}, Case{win32::kIidIAgileObject, win32::kSOk},
        Case{win32::kIidIMarshal, win32::kSOk}, Case{kIidClosedHandler, win32::kSOk},
        Case{kIidFrameArrivedHandler, win32::kENoInterface},
        Case{win32::Guid{0x12345678, 1, 2, {}}, win32::kENoInterface}}) {
    // Starts non-null, so a null afterwards shows that the refused query cleared it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(delegate->query_interface(c.iid, &out), c.expected) << c.iid.to_string();
    if (c.expected == win32::kSOk) {
      EXPECT_NE(out, nullptr);
      // A count of 1 is the reference held by `delegate`; without this release each successful
      // case would raise the count for the next.
      EXPECT_EQ(delegate->release(), 1u);  // the query's reference
    } else {
      EXPECT_EQ(out, nullptr);
    }
  }
  EXPECT_EQ(delegate->query_interface(win32::kIidIUnknown, nullptr), win32::kEPointer);
}

TEST_F(OptionsTest, MarshalerFailureIsTheQueryResult) {
  auto delegate = bare_delegate();
  sim::win32::fail_free_threaded_marshaler(win32::kEOutOfMemory);
  void* out = reinterpret_cast<void*>(0x1);
  // The marshaler's own error must come through rather than be turned into kENoInterface.
  EXPECT_EQ(delegate->query_interface(win32::kIidIMarshal, &out), win32::kEOutOfMemory);
  EXPECT_EQ(out, nullptr);
}

TEST_F(OptionsTest, LastReleaseFreesTheDelegate) {
  auto before = win32::live_object_count();
  {
    auto delegate = bare_delegate();
    void* marshal = nullptr;
    ASSERT_EQ(delegate->query_interface(win32::kIidIMarshal, &marshal), win32::kSOk);
    // The starting count was taken before the delegate was made, so a rise of one shows that the
    // delegate itself is not counted.
    EXPECT_EQ(win32::live_object_count(), before + 1);  // the marshaler
    // The third reference: `delegate` holds one and the marshaler query added another. The two
    // releases below leave the first, which the end of the scope drops, and the marshaler must go
    // with it.
    EXPECT_EQ(delegate->add_ref(), 3u);
    EXPECT_EQ(delegate->release(), 2u);
    EXPECT_EQ(delegate->release(), 1u);
  }
  EXPECT_EQ(win32::live_object_count(), before);
}

}  // namespace
}  // namespace torvex::adapters::recording::capture
