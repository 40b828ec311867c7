// The listing read from the stand-ins: monitors with their modes and
// display-config names, the window filter over the desktop's windows, and
// what each failing read changes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/wgc_direct/source_gather.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/display_sim.h"
#include "platform/win32/window_sim.h"
#include "platform/win32/window_world.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace dsim = platform::sim::dxgi;
namespace wsim = platform::sim::win32;
namespace win32 = platform::win32;

constexpr win32::Hresult kFail = win32::kEFail;

// Two monitors enumerated DISPLAY2 first; six windows of which two pass the
// filter.
class SourceGather : public ::testing::Test {
 protected:
  // Also called by hand for each case of the failure table, so it has to set up the whole scene by
  // itself.
  void SetUp() override {
    auto adapter = dsim::make_adapter(platform::dxgi::kVendorNvidia, 3);
    adapter.monitors = {dsim::make_monitor(0x501, 1, 0), dsim::make_monitor(0x502, 2, 1920)};
    dsim::set_adapters({adapter});
    wsim::set_monitor_order({0x502, 0x501});
    wsim::Display bench;
    bench.mode = wsim::DisplayMode{1280, 720, 60};
    // The padding is deliberate: the listing is expected to show the name trimmed, as "Bench
    // Panel".
    bench.friendly_name = u"  Bench Panel ";
    wsim::set_display(u"\\\\.\\DISPLAY2", bench);
    wsim::Display unreadable;
    // With no readable mode, the subtitle falls back to "Active monitor" in place of size and
    // rate.
    unreadable.settings_fail = true;
    wsim::set_display(u"\\\\.\\DISPLAY1", unreadable);

    const std::uint32_t own = win32::get_current_process_id();
    // Each rejected window fails for one reason: tool window, child style, hidden, or owned by
    // this process. 0x30 and 0x40 share pid 52, so a rejected window must not take its process's
    // other windows with it.
    wsim::set_windows({
        {.handle = 0x10, .pid = 50, .title = u"Notes"},
        {.handle = 0x20, .pid = 51, .title = u"Palette", .ex_style = win32::kWsExToolWindow},
        {.handle = 0x30, .pid = 52, .title = u"Game Window"},
        {.handle = 0x40, .pid = 52, .title = u"Button", .style = win32::kWsChild},
        {.handle = 0x50, .pid = 53, .visible = false, .title = u"Hidden"},
        {.handle = 0x60, .pid = own, .title = u"Torvexd"},
    });
  }

  platform::sim::ScopedReset reset{dsim::reset, wsim::reset_windows};
};

// Holds just the text compared by these tests; the defaulted equality lets whole listings be
// checked with one EXPECT_EQ.
struct Entry {
  std::string id;
  std::string name;
  std::string subtitle;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::vector<Entry> listed() {
  std::vector<Entry> out;
  for (const auto& s : list_capture_sources_now()) out.push_back({s.id, s.name, s.subtitle});
  return out;
}

const Entry kMonitor1{"wgc://monitor/1", "Windows Display 2 - Bench Panel",
                      "1280x720 @ 60 Hz - \\\\.\\DISPLAY2"};
const Entry kMonitor2{"wgc://monitor/2", "Windows Display 1", "Active monitor - \\\\.\\DISPLAY1"};
// The id carries the window handle in hex. SetUp gives no executable for the pids, hence
// "unknown.exe". This entry is expected before Notes although 0x10 was set first.
const Entry kGame{"wgc://window/0x30", "Game Window", "unknown.exe"};
const Entry kNotes{"wgc://window/0x10", "Notes", "unknown.exe"};

TEST_F(SourceGather, MonitorsInEnumerationOrderThenFilteredWindows) {
  EXPECT_EQ(listed(), (std::vector<Entry>{kMonitor1, kMonitor2, kGame, kNotes}));
}

TEST_F(SourceGather, EachFailedReadChangesOnlyItsText) {
  struct Case {
    const char* what;
    std::function<void()> script;
    std::vector<Entry> expected;
  };
  // Builds DISPLAY2 afresh with a readable mode and name, then applies one change, so a case
  // differs from the normal scene only in that read.
  auto display2 = [](const std::function<void(wsim::Display&)>& change) {
    wsim::Display d;
    d.mode = wsim::DisplayMode{1280, 720, 60};
    d.friendly_name = u"Bench Panel";
    change(d);
    wsim::set_display(u"\\\\.\\DISPLAY2", d);
  };
  // The mode comes from a separate read, so losing the friendly name leaves the subtitle intact.
  const Entry unnamed{"wgc://monitor/1", "Windows Display 2", "1280x720 @ 60 Hz - \\\\.\\DISPLAY2"};
  // A failed enumeration empties its own half of the list and leaves the other; one that breaks
  // part way also drops the windows already seen. Failed monitor information removes the device
  // name, so the name falls back to the position, as in "Monitor 1". A refresh rate of 0 drops
  // just the "@ 60 Hz" part. DISPLAYX yields no number, so the position is used again, and since
  // the unreadable mode was set for DISPLAY1, a mode now appears. A window whose client rectangle
  // can't be read is left out.
  const std::vector<Case> cases = {
      {"monitor enumeration", [] { wsim::fail_enum_display_monitors(kFail); }, {kGame, kNotes}},
      {"window enumeration, part way",
       [] { wsim::fail_enum_child_windows(kFail, 3); },
       {kMonitor1, kMonitor2}},
      {"monitor information",
       [] { wsim::fail_get_monitor_info(kFail); },
       {{"wgc://monitor/1", "Monitor 1", "Active monitor"},
        {"wgc://monitor/2", "Monitor 2", "Active monitor"},
        kGame,
        kNotes}},
      {"display-config sizes",
       [] { wsim::fail_display_config(wsim::DisplayConfigPoint::BufferSizes, kFail); },
       {unnamed, kMonitor2, kGame, kNotes}},
      {"display-config query",
       [] { wsim::fail_display_config(wsim::DisplayConfigPoint::Query, kFail); },
       {unnamed, kMonitor2, kGame, kNotes}},
      {"source name",
       [&] { display2([](wsim::Display& d) { d.source_name_failure = kFail; }); },
       {unnamed, kMonitor2, kGame, kNotes}},
      {"target name",
       [&] { display2([](wsim::Display& d) { d.target_name_failure = kFail; }); },
       {unnamed, kMonitor2, kGame, kNotes}},
      {"no active path",
       [&] { display2([](wsim::Display& d) { d.active_path = false; }); },
       {unnamed, kMonitor2, kGame, kNotes}},
      {"refresh rate 0",
       [&] { display2([](wsim::Display& d) { d.mode->refresh_hz = 0; }); },
       {{"wgc://monitor/1", "Windows Display 2 - Bench Panel", "1280x720 - \\\\.\\DISPLAY2"},
        kMonitor2,
        kGame,
        kNotes}},
      {"device name not a display number",
       [] { wsim::set_monitor_device_name(0x501, u"\\\\.\\DISPLAYX"); },
       {kMonitor1,
        {"wgc://monitor/2", "Monitor 2", "1920x1080 @ 60 Hz - \\\\.\\DISPLAYX"},
        kGame,
        kNotes}},
      {"client rectangle",
       [] { wsim::update_window(0x30, [](wsim::Window& w) { w.client_failure = kFail; }); },
       {kMonitor1, kMonitor2, kNotes}},
  };
  for (const auto& c : cases) {
    // Needed because the previous pass wiped the scene; on the first pass it merely repeats what
    // the framework already ran.
    SetUp();
    c.script();
    EXPECT_EQ(listed(), c.expected) << c.what;
    // SetUp doesn't clear injected failures, so without this reset one case's failure would carry
    // over into the next.
    wsim::reset_windows();
  }
}

TEST_F(SourceGather, WindowFactsCarryTheFilterReads) {
  // Facts cover all six windows in the order they were set, including those the listing later
  // rejects, so the indexes below match the table in SetUp.
  const auto facts = gather_window_facts();
  // Must stop the test on a mismatch, since the lines below index up to 5.
  ASSERT_EQ(facts.size(), 6u);
  EXPECT_TRUE(facts[1].tool_window);
  EXPECT_TRUE(facts[3].child_style);
  EXPECT_FALSE(facts[4].visible);
  EXPECT_EQ(facts[5].process_id, win32::get_current_process_id());
  EXPECT_TRUE(facts[0].client_rect_read);
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
