// Scenario files: what they put into the stand-ins, their defaults, the
// refusal of malformed ones with the key named, and the shipped world.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/game_detection/installed_games.h"
#include "app/src/adapters/recording/wgc_direct/source_gather.h"
#include "app/src/auto_game_recorder/auto_game_recorder.h"
#include "app/src/sim_world/scenario.h"
#include "platform/com/com.h"
#include "platform/com/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/dynlib.h"
#include "platform/dynlib/sim.h"
#include "platform/psapi/psapi.h"
#include "platform/psapi/sim.h"
#include "platform/sim/sim.h"
#include "platform/wasapi/sim.h"
#include "platform/wgc/sim.h"
#include "platform/wgc/wgc.h"
#include "platform/win32/display.h"
#include "platform/win32/icons.h"
#include "platform/win32/icons_sim.h"
#include "platform/win32/monitors.h"
#include "platform/win32/wide.h"
#include "platform/win32/window_world.h"

namespace torvex::sim_world {
namespace {

namespace win32 = platform::win32;
namespace fs = std::filesystem;

// Passed to parse_scenario as the test's own process id; a window whose pid is "self" must then
// report 777.
constexpr std::uint32_t kOwnPid = 777;

class Scenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel test runs, and tests within one run, from
    // sharing a folder.
    folder = fs::temp_directory_path() /
             fmt::format("scenario-{}-{}", ::getpid(),
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The folder is not created
    // here, and removing an absent one is no error.
    fs::remove_all(folder);
  }
  void TearDown() override { fs::remove_all(folder); }

  // Uses EXPECT because ASSERT macros need a function returning void. After a failure the test
  // goes on with an empty Scenario; the error text is read only when the check fails.
  Scenario parsed(std::string_view text) {
    auto s = parse_scenario(text, kOwnPid);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : Scenario{};
  }

  fs::path folder;
  platform::sim::ScopedReset reset{
      platform::sim::dxgi::reset,   platform::sim::win32::reset_windows,
      platform::sim::wgc::reset,    platform::sim::psapi::reset,
      platform::sim::com::reset,    platform::sim::dynlib::reset,
      platform::sim::wasapi::reset, platform::sim::win32::reset_icons};
};

// The result is dereferenced unchecked, so the handle must belong to a monitor already in place.
std::string device_of(win32::Hmonitor monitor) {
  return win32::from_wide(win32::get_monitor_info(monitor)->device);
}

TEST_F(Scenarios, PutsMonitorsWindowsAndRuntimesInPlace) {
  // Inside the raw string the backslashes are JSON escapes, in the expectations below they are C++
  // escapes; both spell the device name with two leading backslashes, a dot and one more
  // backslash.
  const auto scenario = parsed(R"({
    "nvidia": true,
    "runtimes": ["nvenc", "amf"],
    "monitors": [
      {"device": "\\\\.\\DISPLAY1", "mode": "fail"},
      {"device": "\\\\.\\DISPLAY2", "rect": [1920, 0, 3200, 720],
       "mode": {"width": 1280, "height": 720, "hz": 60}, "friendly": "Bench Panel",
       "item_size": [0, 0]}
    ],
    "enumeration": ["\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"],
    "windows": [
      {"title": "Notes", "pid": 4242, "image": "C:\\Apps\\notes.exe"},
      {"handle": "0x1a2b", "title": "Palette", "tool": true, "child": true, "style": 1},
      {"title": "Ours", "pid": "self", "visible": false, "client_fail": true}
    ],
    "fail": ["GetProcessMemoryInfo=0x80070005", "CoInitializeEx"]
  })");
  ASSERT_TRUE(apply_scenario(scenario, folder));

  auto monitors = win32::enum_display_monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 2u);
  // "enumeration" lists DISPLAY2 first, which overrides the order of the "monitors" array.
  EXPECT_EQ(device_of((*monitors)[0]), "\\\\.\\DISPLAY2");
  EXPECT_EQ(device_of((*monitors)[1]), "\\\\.\\DISPLAY1");
  // A "mode" of "fail" breaks the settings query alone; the monitor was still enumerated above.
  EXPECT_FALSE(win32::enum_display_settings(u"\\\\.\\DISPLAY1", win32::kEnumCurrentSettings));
  auto mode = win32::enum_display_settings(u"\\\\.\\DISPLAY2", win32::kEnumCurrentSettings);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->pels_width, 1280u);
  EXPECT_EQ(mode->display_frequency, 60u);
  // The buffer sizes are asked for first and handed to the query, the order the Win32 calls need.
  auto paths = win32::query_display_config(
      win32::kQdcOnlyActivePaths,
      *win32::get_display_config_buffer_sizes(win32::kQdcOnlyActivePaths));
  ASSERT_TRUE(paths);
  std::vector<std::u16string> friendly;
  // DISPLAY1 has no "friendly" key, so its target is expected to give an empty name, not an error.
  for (const auto& p : *paths) friendly.push_back(*win32::display_config_target_name(p.target));
  // Paths follow the enumeration order.
  EXPECT_EQ(friendly, (std::vector<std::u16string>{u"Bench Panel", u""}));
  // The first monitor is DISPLAY2, whose "item_size" of [0, 0] must win over its 1280 by 720
  // rectangle.
  auto item = platform::wgc::get_item_interop_factory().value()->create_for_monitor(
      (*monitors)[0], platform::wgc::kIidIGraphicsCaptureItem);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)->size()->width, 0);

  std::vector<win32::Hwnd> windows;
  // Returning true keeps the enumeration going; false would end it after the first window.
  ASSERT_TRUE(win32::enum_child_windows(win32::get_desktop_window(), [&](win32::Hwnd h) {
    windows.push_back(h);
    return true;
  }));
  ASSERT_EQ(windows.size(), 3u);
  // Windows come in file order, and the handle string is read as hexadecimal.
  EXPECT_EQ(windows[1], 0x1a2bu);
  EXPECT_EQ(win32::from_wide(win32::get_window_text(windows[0], 64)), "Notes");
  EXPECT_EQ(win32::get_window_thread_process_id(windows[0]), 4242u);
  // The scenario has no "processes" key: the window's own pid and image are enough to make process
  // 4242 openable.
  auto process = win32::open_process(4242);
  ASSERT_TRUE(process);
  auto image = win32::query_full_process_image_name(*process, 260);
  EXPECT_EQ(win32::from_wide(*image), "C:\\Apps\\notes.exe");
  EXPECT_TRUE(win32::close_handle(*process));
  // Three sources are combined: "child" gives kWsChild, the absent "visible" defaults to
  // kWsVisible, and the raw "style" of 1 is added to them.
  EXPECT_EQ(win32::get_window_long_ptr(windows[1], win32::kGwlStyle),
            static_cast<std::intptr_t>(win32::kWsChild | win32::kWsVisible | 1));
  EXPECT_EQ(win32::get_window_long_ptr(windows[1], win32::kGwlExStyle),
            static_cast<std::intptr_t>(win32::kWsExToolWindow));
  // "self" has become the process id given to parse_scenario.
  EXPECT_EQ(win32::get_window_thread_process_id(windows[2]), kOwnPid);
  EXPECT_FALSE(win32::is_window_visible(windows[2]));
  // "client_fail" belongs to the third window; the first must still return its client rectangle.
  EXPECT_FALSE(win32::get_client_rect(windows[2]));
  EXPECT_TRUE(win32::get_client_rect(windows[0]));

  // Each listed runtime leaves its library file in the folder: "nvenc" and "amf" are listed, while
  // libvpl.dll has no entry and must be absent.
  EXPECT_TRUE(fs::exists(folder / "nvEncodeAPI64.dll"));
  EXPECT_TRUE(fs::exists(folder / "amfrt64.dll"));
  EXPECT_FALSE(fs::exists(folder / "libvpl.dll"));
  auto nvenc = platform::dynlib::load_library(u"nvEncodeAPI64.dll");
  EXPECT_TRUE(nvenc);
  // Balances the successful load; a failed one has nothing to free.
  if (nvenc) platform::dynlib::free_library(*nvenc);

  // The hexadecimal number after = in the fail entry comes back as the error code of the call.
  EXPECT_EQ(platform::psapi::get_process_memory_info().error().code, win32::hresult(0x80070005));
  // An entry without a code still fails the call, but just once: the first CoInitializeEx is
  // refused and the second succeeds. The order of these two lines therefore matters, and only the
  // successful call is balanced by co_uninitialize.
  EXPECT_FALSE(platform::com::co_initialize_ex(platform::com::kCoinitMultithreaded));
  EXPECT_TRUE(platform::com::co_initialize_ex(platform::com::kCoinitMultithreaded));
  platform::com::co_uninitialize();
}

// Checks which runtimes and which adapter vendor follow from the keys given, then the places of
// monitors that state none.
TEST_F(Scenarios, DefaultsFollowTheAdapter) {
  struct Case {
    const char* text;
    std::vector<platform::sim::runtimes::Runtime> runtimes;
    std::uint32_t vendor;
  };
  using platform::sim::runtimes::Runtime;
  // With "nvidia" and no "runtimes" key, Nvenc is assumed. An explicit list wins, even an empty
  // one, and runtimes can be listed without the adapter, whose vendor then stays 0.
  const std::vector<Case> cases = {
      {"{}", {}, 0},
      {R"({"nvidia": true})", {Runtime::Nvenc}, platform::dxgi::kVendorNvidia},
      {R"({"nvidia": true, "runtimes": []})", {}, platform::dxgi::kVendorNvidia},
      {R"({"runtimes": ["vpl", "mfx"]})", {Runtime::Vpl, Runtime::Mfx}, 0},
  };
  for (const auto& c : cases) {
    auto s = parsed(c.text);
    EXPECT_EQ(s.runtimes, c.runtimes) << c.text;
    // Library files of the previous case would otherwise still lie in the folder.
    fs::remove_all(folder);
    ASSERT_TRUE(apply_scenario(s, folder)) << c.text;
    ASSERT_EQ(platform::sim::dxgi::adapters().size(), 1u);
    EXPECT_EQ(platform::sim::dxgi::adapters()[0].vendor_id, c.vendor) << c.text;
  }
  // Monitors without places sit side by side at 1920x1080, 60 Hz.
  auto s = parsed(R"({"monitors": [{}, {}]})");
  ASSERT_TRUE(apply_scenario(s, folder));
  // 0x10002 is the handle the second monitor gets when the file names none.
  auto second = win32::get_monitor_info(0x10002);
  ASSERT_TRUE(second);
  // The second monitor starts where the first ends: left is 1920 and right is 1920 + 1920 = 3840.
  EXPECT_EQ(second->monitor, (win32::Rect{1920, 0, 3840, 1080}));
  EXPECT_EQ(win32::from_wide(second->device), "\\\\.\\DISPLAY2");
  EXPECT_EQ(win32::enum_display_settings(u"\\\\.\\DISPLAY2", win32::kEnumCurrentSettings)
                ->display_frequency,
            60u);
}

TEST_F(Scenarios, AudioTonesChangeTheDefaultWorldOnly) {
  namespace asim = platform::sim::wasapi;
  // The Sine initialisers below give peak first and then hz, so {3277, 440} is a 440 Hz tone with
  // peak 3277.
  struct Case {
    const char* text;
    asim::Sine speakers;
    asim::Sine microphone;
  };
  // Endpoints and their fields default separately. The second case leaves the microphone as it
  // was, and the third gives peaks alone, so both tones stay at 1000 Hz.
  const std::vector<Case> cases = {
      // Without the key the default world stays: silent speakers.
      {"{}", {0, 1000}, {3277, 1000}},
      {R"({"audio": {"speakers": {"hz": 440, "peak": 3277}}})", {3277, 440}, {3277, 1000}},
      {R"({"audio": {"microphone": {"peak": 100}, "speakers": {"peak": 50}}})",
       {50, 1000},
       {100, 1000}},
  };
  for (const auto& c : cases) {
    // Each case has to start from the default world, or a tone set by the case before could pass
    // for a default.
    asim::reset();
    fs::remove_all(folder);
    ASSERT_TRUE(apply_scenario(parsed(c.text), folder)) << c.text;
    const auto world = asim::world_now();
    ASSERT_EQ(world.endpoints.size(), 2u) << c.text;
    for (const auto& endpoint : world.endpoints) {
      // The endpoints are told apart by flow, not by position: Render is the speakers, the other
      // one the microphone.
      const auto& want = endpoint.flow == asim::DataFlow::Render ? c.speakers : c.microphone;
      // get_if gives null when the source is of another kind, so this is asserted before the
      // fields are read.
      const auto* sine = std::get_if<asim::Sine>(&endpoint.source);
      ASSERT_NE(sine, nullptr) << c.text;
      EXPECT_EQ(sine->peak, want.peak) << c.text;
      EXPECT_EQ(sine->hz, want.hz) << c.text;
    }
    // Changing a tone must leave the choice of default endpoints untouched.
    EXPECT_EQ(world.defaults, asim::default_world().defaults) << c.text;
  }
}

TEST_F(Scenarios, GamesWorldKeysReachTheProbeAndIconStandIns) {
  // Titles and images can be given as UTF-16 numbers to hold text that is not valid Unicode: 55296
  // is 0xD800 and 56320 is 0xDC00, surrogates that have no partner here. The two processes refuse
  // opposite kinds of access, so each right can be checked alone.
  auto s = parsed(R"({
    "windows": [
      {"handle": "0x40", "title_units": [71, 55296], "pid": 10, "image": "C:\\a.exe",
       "minimized": true},
      {"handle": "0x50", "title": "Game", "pid": 11}
    ],
    "foreground": "0x50",
    "processes": [
      {"pid": 10, "image": "C:\\Games\\b.exe", "module": "b.exe", "open_fail": ["full"]},
      {"pid": 11, "image_units": [67, 58, 92, 56320], "open_fail": ["limited"]}
    ],
    "icons": [{"path": "C:\\Games\\b.exe", "size": [3, 2], "alpha": 7}],
    "fail": ["GetDIBits", "CloseHandle"]
  })");
  ASSERT_TRUE(apply_scenario(s, folder));
  // The length counts UTF-16 units, so the unpaired surrogate counts as one: 'G' plus 0xD800 gives
  // 2.
  EXPECT_EQ(win32::get_window_text_length(0x40), 2u);
  // A limit of 3 leaves room for both units and the terminator that Win32 counts in.
  EXPECT_EQ(win32::get_window_text(0x40, 3), (std::u16string{u'G', char16_t{0xD800}}));
  EXPECT_TRUE(win32::is_iconic(0x40));
  EXPECT_FALSE(win32::is_iconic(0x50));
  EXPECT_EQ(win32::get_foreground_window(), 0x50u);

  // The listed process replaces the window's image; each access fails alone.
  auto limited = win32::open_process(10);
  ASSERT_TRUE(limited);
  EXPECT_EQ(win32::from_wide(*win32::query_full_process_image_name(*limited, 260)),
            "C:\\Games\\b.exe");
  // Process 10 does name a module, so the failure comes from the handle, which was opened without
  // the rights to read it.
  EXPECT_FALSE(platform::psapi::get_module_base_name(*limited, 260)) << "limited right only";
  EXPECT_FALSE(win32::close_handle(*limited)) << "CloseHandle fail point";
  // The close above reported failure, yet the handle is no longer counted as live.
  EXPECT_EQ(platform::sim::win32::live_process_handles(), 0u);
  // Process 10 lists "full" under "open_fail", so the open with query and read rights is refused
  // although the limited one worked.
  EXPECT_FALSE(win32::open_process(10, win32::kProcessQueryInformation | win32::kProcessVmRead));
  // The reverse of process 10: "limited" is refused here and the full rights are granted below.
  EXPECT_FALSE(win32::open_process(11));
  auto full = win32::open_process(11, win32::kProcessQueryInformation | win32::kProcessVmRead);
  ASSERT_TRUE(full);
  // The unpaired 0xDC00 must come through unchanged, which a conversion to UTF-8 could not
  // promise.
  EXPECT_EQ(*win32::query_full_process_image_name(*full, 260), u"C:\\\xDC00");
  EXPECT_FALSE(platform::psapi::get_module_base_name(*full, 260)) << "no module given";
  (void)win32::close_handle(*full);

  // The icon's documented pixels; GetDIBits fails from the list.
  std::array<char16_t, win32::kMaxPath> path{};
  std::u16string_view name = u"C:\\Games\\b.exe";
  std::copy(name.begin(), name.end(), path.begin());
  win32::Hicon icon = 0;
  // Asks for 256 by 256, yet the bitmap read below has the 3 by 2 size listed for this path.
  ASSERT_EQ(win32::private_extract_icons(path.data(), 0, 256, 256, &icon, nullptr, 1, 0), 1u);
  win32::IconInfo info;
  ASSERT_TRUE(win32::get_icon_info(icon, &info));
  win32::Bitmap bitmap;
  ASSERT_GT(win32::get_object(info.color, sizeof(bitmap), &bitmap), 0);
  EXPECT_EQ(bitmap.width, 3);
  EXPECT_EQ(bitmap.height, 2);
  // The negative height asks for rows from the top down, so row 0 comes first in the buffer. At 32
  // bits a row takes 3 * 4 = 12 bytes.
  win32::BitmapInfoHeader header{.size = 40, .width = 3, .height = -2, .bit_count = 32};
  // Two rows of 12 bytes.
  std::vector<std::uint8_t> pixels(24);
  const auto dc = win32::get_dc(0);
  EXPECT_EQ(win32::get_dibits(dc, info.color, 0, 2, pixels.data(), &header, 0), 0);
  // Lifts the fail point set by the scenario, so that the same call can now show the pixels.
  platform::sim::win32::fail_icon_step(platform::sim::win32::IconStep::GetDibits, false);
  // Returns the number of rows copied. The last pixel starts at byte (1 * 3 + 2) * 4 = 20, where
  // the next check begins to read.
  EXPECT_EQ(win32::get_dibits(dc, info.color, 0, 2, pixels.data(), &header, 0), 2);
  // Pixel (2, 1): blue 2, green 1, red 3, alpha 7.
  EXPECT_EQ(std::vector<std::uint8_t>(pixels.begin() + 20, pixels.end()),
            (std::vector<std::uint8_t>{2, 1, 3, 7}));
  EXPECT_EQ(win32::release_dc(0, dc), 1);
  // get_icon_info hands the caller two bitmaps, which have to be deleted apart from the icon; the
  // sum of live objects below would show one left behind.
  EXPECT_TRUE(win32::delete_object(info.color));
  EXPECT_TRUE(win32::delete_object(info.mask));
  EXPECT_TRUE(win32::destroy_icon(icon));
  EXPECT_EQ(platform::sim::win32::live_icons() + platform::sim::win32::live_bitmaps() +
                platform::sim::win32::live_dcs(),
            0u);
}

// Each refusal must come from parse_scenario itself, before anything is put in place, and name the
// key by its path with indexes counted from 0.
TEST_F(Scenarios, RefusesMalformedFilesNamingTheKey) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Misspelt keys are refused and not ignored. Among the values, [10, 0, 0, 10] is inverted
  // because its left edge 10 lies beyond its right edge 0, 65536 is one more than a UTF-16 unit
  // can hold, and foreground 6 matches nothing because the one window has handle 5.
  const std::vector<Case> cases = {
      {"[]", "the scenario is not an object"},
      {R"({"monitor": []})", "unknown key monitor"},
      {R"({"monitors": [{"frendly": "x"}]})", "unknown key monitors[0].frendly"},
      {R"({"monitors": [{"rect": [0, 0, 10]}]})", "monitors[0].rect needs four numbers"},
      {R"({"monitors": [{"rect": [10, 0, 0, 10]}]})", "monitors[0].rect is inverted"},
      {R"({"monitors": [{"mode": "broken"}]})",
       "monitors[0].mode is neither an object nor \"fail\""},
      {R"({"monitors": [{"handle": "12"}]})", "monitors[0].handle is not a hexadecimal handle"},
      {R"({"enumeration": ["\\\\.\\DISPLAY3"]})", "enumeration names no monitor \\\\.\\DISPLAY3"},
      {R"({"windows": [{"pid": "other"}]})", "windows[0].pid is not a number"},
      {R"({"windows": [{"visible": 1}]})", "windows[0].visible has the wrong type"},
      {R"({"runtimes": ["cuda"]})", "unknown runtime cuda"},
      {R"({"fail": ["EnumWindows"]})", "fail[0]: unknown fail point EnumWindows"},
      {R"({"fail": ["ItemSize=zz"]})", "fail[0] has no hexadecimal code after ="},
      {R"({"fail": ["ItemSize@torvex-wgc"]})", "fail[0]: only CoInitializeEx takes a thread"},
      {R"({"audio": {"speaker": {}}})", "unknown key audio.speaker"},
      {R"({"audio": {"microphone": {"peak": 40000}}})", "audio.microphone.peak is out of range"},
      {R"({"audio": {"speakers": {"hz": 440.5}}})", "audio.speakers.hz is not a whole number"},
      {R"({"windows": [{"title": "a", "title_units": [97]}]})",
       "windows[0] gives both title and title_units"},
      {R"({"windows": [{"title_units": [65536]}]})",
       "windows[0].title_units holds a unit out of range"},
      {R"({"windows": [{"handle": 5}], "foreground": 6})", "foreground names no window"},
      {R"({"processes": [{"image": "x"}]})", "processes[0].pid is missing"},
      {R"({"processes": [{"pid": 1, "open_fail": ["all"]}]})",
       "processes[0].open_fail holds neither \"limited\" nor \"full\""},
      {R"({"icons": [{"path": "x", "size": [0, 1]}]})", "icons[0].size is out of range"},
  };
  for (const auto& c : cases) {
    // Called directly, since parsed() would report the expected refusal as a test failure.
    auto s = parse_scenario(c.text, kOwnPid);
    ASSERT_FALSE(s) << c.text;
    // The whole text is compared, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(s.error(), c.error) << c.text;
  }
  // JSON errors keep the reader's position.
  auto broken = parse_scenario("{", kOwnPid);
  ASSERT_FALSE(broken);
  // Only the position is looked for; the rest of the text is the JSON reader's own.
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
}

// Covers the start from the environment: nothing asked for, then a file that cannot be used.
TEST_F(Scenarios, NoVariableLeavesTheWorldAlone) {
  ::unsetenv("TORVEX_SIM_WORLD");
  EXPECT_TRUE(load_scenario_from_environment());
  // Even an empty scenario puts one adapter in place, so having none shows that nothing was
  // applied.
  EXPECT_TRUE(platform::sim::dxgi::adapters().empty());
  ::setenv("TORVEX_SIM_WORLD", "", 1);
  // A variable set to the empty string counts as not set.
  EXPECT_TRUE(load_scenario_from_environment());
  EXPECT_TRUE(platform::sim::dxgi::adapters().empty());

  // A missing or malformed file stops the start with a text naming it.
  fs::create_directories(folder);
  const auto broken = folder / "broken.json";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded.
  std::ofstream(broken) << R"({"monitors": [)";
  for (const auto& [file, text] :
       {std::pair{folder / "missing.json", "cannot read the simulated world"},
        std::pair{broken, "simulated world"}}) {
    ::setenv("TORVEX_SIM_WORLD", file.c_str(), 1);
    // The variable is unset right after this call, before the assertions, because a failing ASSERT
    // returns at once and would leave it set for later tests.
    auto failed = load_scenario_from_environment();
    ::unsetenv("TORVEX_SIM_WORLD");
    ASSERT_FALSE(failed) << file;
    // Only the start is fixed, the fitting phrase and then the path; the reason after it may vary.
    EXPECT_TRUE(failed.error().starts_with(fmt::format("{} {}", text, file.string())))
        << failed.error();
  }
  // Neither failed load may leave part of a world behind.
  EXPECT_TRUE(platform::sim::dxgi::adapters().empty());
}

// Sets or unsets a variable for the life of the object.
class ScopedVariable {
 public:
  // The name is kept as a pointer, not copied, so it must outlive the object, as string literals
  // do.
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    // An empty old_ means the variable did not exist, which is restored by unsetting it and not by
    // setting an empty value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // A copy would restore the variable a second time, and possibly too early.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The world scripts/run.sh starts, its drives mapped as the run does: the game
// window paints and is in front, its drives hold the Steam game, and the
// auto recorder picks that window with no store facts known.
TEST_F(Scenarios, ShippedWorldOffersItsSteamGameToTheAutoRecorder) {
  const fs::path worlds = fs::path(TORVEX_SOURCE_DIR) / "scripts/worlds";
  std::ifstream file(worlds / "desktop.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto scenario = parsed(text.str());
  ASSERT_TRUE(apply_scenario(scenario, folder));
  EXPECT_EQ(scenario.foreground, 0x30010u);
  // Pairs a window handle with its rate: 60 for the foreground window 0x30010 and 30 for 0x30020.
  EXPECT_EQ(scenario.window_rates,
            (std::vector<std::pair<std::uintptr_t, std::uint32_t>>{{0x30010, 60}, {0x30020, 30}}));

  // These need names: an unnamed temporary would restore its variable at the end of the statement,
  // before the index is built.
  const ScopedVariable drives{"TORVEX_SIM_DRIVES", (worlds / "drives").string()};
  const ScopedVariable x86{"ProgramFiles(x86)", "C:\\Program Files (x86)"};
  // Unset so that values from the machine running the test cannot lead the search to further
  // places.
  const ScopedVariable plain{"ProgramFiles", std::nullopt};
  const ScopedVariable data{"PROGRAMDATA", std::nullopt};
  // Reads the variables set above, so it must come after them.
  const auto games = adapters::recording::game_detection::build_installed_games_index();
  ASSERT_EQ(games.size(), 1u);
  EXPECT_EQ(games[0].name, "Skyforge Rally");
  EXPECT_EQ(games[0].launcher, "Steam");
  EXPECT_EQ(games[0].steam_app_id, "9990410");

  // Lists the windows the scenario put in place; the pick below works on this list alone.
  const auto sources = adapters::recording::wgc_direct::list_capture_sources_now();
  const auto pick = auto_game_recorder::pick_auto_record_candidate(sources);
  ASSERT_TRUE(pick);
  // The id carries the window handle in hexadecimal, which ties the pick to the scenario's
  // foreground window.
  EXPECT_EQ(pick->id, "wgc://window/0x30010");
  EXPECT_EQ(pick->name, "Skyforge Rally");
  // Searches by the name member through a projection; the assertion below must hold before the
  // iterator is read.
  const auto editor = std::ranges::find(sources, std::string("todo.txt - Text Editor"),
                                        &records::BackendCaptureSource::name);
  ASSERT_NE(editor, sources.end());
  EXPECT_EQ(editor->kind, records::BackendCaptureKind::Window);
  // The editor is offered as a window to capture but not recognized as a game.
  EXPECT_FALSE(editor->recognized);
}

}  // namespace
}  // namespace torvex::sim_world
