// Display settings, display-config names and the monitor enumeration order
// over a scripted topology.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/display.h"
#include "platform/win32/display_sim.h"
#include "platform/win32/monitors.h"
#include "platform/win32/window_sim.h"

namespace torvex::platform::win32 {
namespace {

namespace dsim = sim::dxgi;
namespace wsim = sim::win32;

// The friendly name of `device` the way a caller finds it: size the buffers,
// query the active paths, match the GDI source name, read the target name.
std::optional<std::u16string> friendly_name(std::u16string_view device) {
  // The sizes feed the query, as in the real two-step call. A failure at any step ends as nullopt,
  // just like a device without an active path, while a target with an empty name still returns a
  // value.
  auto sizes = get_display_config_buffer_sizes(kQdcOnlyActivePaths);
  if (!sizes) return std::nullopt;
  auto paths = query_display_config(kQdcOnlyActivePaths, *sizes);
  if (!paths) return std::nullopt;
  for (const auto& path : *paths) {
    auto source = display_config_source_name(path.source);
    // A path whose source name cannot be read is passed over, so one failing display does not hide
    // the others. A failing target name, by contrast, ends the search, since the device has
    // already been matched.
    if (!source || *source != device) continue;
    auto target = display_config_target_name(path.target);
    if (!target) return std::nullopt;
    return *target;
  }
  return std::nullopt;
}

// One adapter with two monitors side by side: 0x501 at the desktop origin and 0x502 starting at x
// = 1920. The expectations below on modes, names and the primary flag all rest on this layout.
class Displays : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adapter = dsim::make_adapter(dxgi::kVendorNvidia, 7);
    adapter.monitors = {dsim::make_monitor(0x501, 1, 0), dsim::make_monitor(0x502, 2, 1920)};
    // Right and bottom are exclusive edges, so 3200 - 1920 gives the width of 1280 expected for
    // DISPLAY2.
    adapter.monitors[1].desktop = {1920, 0, 1920 + 1280, 720};
    // 60000 / 1001 is about 59.94, which the mode test expects as 59 and not 60.
    adapter.monitors[1].refresh_rate = {60000, 1001};
    dsim::set_adapters({adapter});
  }
  sim::ScopedReset reset{dsim::reset, wsim::reset_windows};
};

TEST_F(Displays, CurrentModeFromTheTopologyOrTheRecord) {
  // Without a record the topology alone decides the answer; an empty mode means the read must
  // fail.
  struct Case {
    const char* what;
    std::u16string device;
    std::optional<wsim::Display> record;
    std::optional<DevMode> mode;
  };
  wsim::Display failing;
  failing.settings_fail = true;
  wsim::Display scripted;
  scripted.mode = wsim::DisplayMode{2560, 1440, 144};
  const std::vector<Case> cases = {
      {"topology, whole hertz", u"\\\\.\\DISPLAY1", std::nullopt, DevMode{1920, 1080, 60}},
      {"fractional rate rounds down", u"\\\\.\\DISPLAY2", std::nullopt, DevMode{1280, 720, 59}},
      {"scripted mode", u"\\\\.\\DISPLAY1", scripted, DevMode{2560, 1440, 144}},
      {"failing read", u"\\\\.\\DISPLAY2", failing, std::nullopt},
      {"unknown device", u"\\\\.\\DISPLAY9", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Devices recur in the table, so the record of an earlier row must not carry over: a leftover
    // scripted mode would change what a later row reads.
    wsim::reset_displays();
    if (c.record) wsim::set_display(c.device, *c.record);
    auto mode = enum_display_settings(c.device, kEnumCurrentSettings);
    // Fatal on purpose: past this line a present mode implies an expected one, which makes the
    // c.mode dereferences below valid.
    ASSERT_EQ(mode.has_value(), c.mode.has_value()) << c.what;
    if (mode) {
      EXPECT_EQ(mode->pels_width, c.mode->pels_width) << c.what;
      EXPECT_EQ(mode->pels_height, c.mode->pels_height) << c.what;
      EXPECT_EQ(mode->display_frequency, c.mode->display_frequency) << c.what;
    }
  }
  EXPECT_FALSE(enum_display_settings(u"\\\\.\\DISPLAY1", 0)) << "only the current mode";
}

TEST_F(Displays, FriendlyNamesThroughTheActivePaths) {
  wsim::Display bench;
  bench.friendly_name = u"Bench Panel";
  wsim::set_display(u"\\\\.\\DISPLAY2", bench);
  EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY2"), u"Bench Panel");
  // DISPLAY1 has no record, yet its path is active: the name is empty but present, unlike the
  // nullopt of a device that is not found.
  EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY1"), u"");

  // GetMonitorInfoW's device name is what the source name reports.
  wsim::set_monitor_device_name(0x502, u"\\\\.\\DISPLAY7");
  // 0x502 now reports DISPLAY7 as its source name, so no path matches DISPLAY2 any more, although
  // the record set for that name is still there.
  EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY2"), std::nullopt);
  // Records are keyed by device name, so the renamed monitor needs one under its new name before
  // it has a friendly name again.
  wsim::set_display(u"\\\\.\\DISPLAY7", bench);
  EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY7"), u"Bench Panel");
}

TEST_F(Displays, EachDisplayConfigCallFails) {
  const Hresult kGenFailure = hresult_from_win32(31);
  // The script is a plain function pointer, so the lambdas in the table cannot capture; the
  // failure code reaches them as an argument.
  struct Case {
    const char* what;
    void (*script)(Hresult);
  };
  // DISPLAY2 named, with one change to its record.
  using Change = void (*)(wsim::Display&, Hresult);
  // Static, so the captureless lambdas below can use it and still convert to function pointers.
  static constexpr auto bench = [](Change change, Hresult code) {
    wsim::Display d;
    d.friendly_name = u"Bench Panel";
    change(d, code);
    wsim::set_display(u"\\\\.\\DISPLAY2", d);
  };
  const std::vector<Case> cases = {
      {"buffer sizes",
       [](Hresult c) { wsim::fail_display_config(wsim::DisplayConfigPoint::BufferSizes, c); }},
      {"query", [](Hresult c) { wsim::fail_display_config(wsim::DisplayConfigPoint::Query, c); }},
      {"source name",
       [](Hresult c) { bench([](wsim::Display& d, Hresult e) { d.source_name_failure = e; }, c); }},
      {"target name",
       [](Hresult c) { bench([](wsim::Display& d, Hresult e) { d.target_name_failure = e; }, c); }},
      {"no active path",
       [](Hresult c) { bench([](wsim::Display& d, Hresult) { d.active_path = false; }, c); }},
  };
  // The reset at the top of each round leaves one failure active at a time. The state of the last
  // row outlives the loop: DISPLAY2 still has no active path when DISPLAY1 is checked afterwards.
  for (const auto& c : cases) {
    wsim::reset_displays();
    c.script(kGenFailure);
    EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY2"), std::nullopt) << c.what;
  }
  // The other display keeps its path when one has none.
  EXPECT_EQ(friendly_name(u"\\\\.\\DISPLAY1"), u"");
}

TEST_F(Displays, QueryRefusesBuffersTooSmall) {
  auto sizes = get_display_config_buffer_sizes(kQdcOnlyActivePaths);
  ASSERT_TRUE(sizes);
  // One path for each of the fixture's two monitors.
  EXPECT_EQ(sizes->paths, 2u);
  auto small = *sizes;
  // One path short of what the query needs: it has to fail as a whole and not return a shortened
  // list.
  small.paths -= 1;
  auto refused = query_display_config(kQdcOnlyActivePaths, small);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, hresult_from_win32(122));
  // The unchanged sizes pass, which pins the refusal above on the path count.
  EXPECT_TRUE(query_display_config(kQdcOnlyActivePaths, *sizes));
}

TEST_F(Displays, ScriptedEnumerationOrder) {
  struct Case {
    std::vector<std::uintptr_t> order;
    std::vector<Hmonitor> expected;
  };
  const std::vector<Case> cases = {
      {{}, {0x501, 0x502}},
      {{0x502, 0x501}, {0x502, 0x501}},
      {{0x502}, {0x502, 0x501}},         // the rest follow in topology order
      {{0x999, 0x502}, {0x502, 0x501}},  // unknown handles are skipped
  };
  // Each call replaces the previous order, so the rows need no reset between them.
  for (const auto& c : cases) {
    wsim::set_monitor_order(c.order);
    auto handles = enum_display_monitors();
    ASSERT_TRUE(handles);
    EXPECT_EQ(*handles, c.expected);
  }
  // The primary flag stays with the monitor at the desktop origin.
  wsim::set_monitor_order({0x502, 0x501});
  // Only the position counts: 0x501 sits at (0, 0) and gets flag 1 though it is listed second,
  // while 0x502 comes first but starts at x = 1920.
  EXPECT_EQ(get_monitor_info(0x501)->flags, 1u);
  EXPECT_EQ(get_monitor_info(0x502)->flags, 0u);
  // The order scripted above is still set; the failure wins because it is checked before the
  // topology is read.
  wsim::fail_enum_display_monitors(kEFail);
  EXPECT_EQ(enum_display_monitors().error().code, kEFail);
}

}  // namespace
}  // namespace torvex::platform::win32
