#pragma once
// The simulated machine a program run starts with, read from a JSON file
// (the scenario) named by TORVEX_SIM_WORLD. Without the variable the
// stand-ins keep their built-in world. Called once on the main thread at
// start, before anything reads the world.
//
// Format (every key optional; unknown keys are refused so a typo cannot
// pass unnoticed):
//
//   {
//     "nvidia": true,                 // the monitors' adapter is NVIDIA's
//                                     // (default: a plain display adapter)
//     "runtimes": ["nvenc", "amf"],   // encoder runtimes offered: nvenc,
//                                     // amf, vpl, mfx (default: nvenc with
//                                     // "nvidia", else none)
//     "monitors": [{
//       "handle": 65537,              // number or "0x10001" (default 0x10001 + i)
//       "device": "\\\\.\\DISPLAY2",  // GDI device name (default DISPLAY<i+1>)
//       "rect": [0, 0, 1280, 720],    // left, top, right, bottom (default:
//                                     // 1920x1080 side by side)
//       "refresh": 60,                // Hz of the topology (default 60)
//       "mode": {"width": 1280, "height": 720, "hz": 60} | "fail",
//                                     // EnumDisplaySettingsW (default: rect
//                                     // and refresh)
//       "friendly": "Bench Panel",    // display-config friendly name
//       "active_path": true,          // has a display-config path
//       "item_size": [0, 0]           // capture item size (default: rect)
//     }],
//     "enumeration": ["\\\\.\\DISPLAY2", "\\\\.\\DISPLAY1"],
//                                     // EnumDisplayMonitors order by device
//     "windows": [{                   // z-order, topmost first
//       "handle": "0x30010",          // default 0x30000 + 0x10 * (i + 1)
//       "title": "Notes", "class": "Notepad",
//       "title_units": [78, 55296],   // the title as UTF-16 units instead
//                                     // (lone surrogates allowed)
//       "pid": 4242 | "self",         // "self": this program (default 4000 + i)
//       "image": "C:\\Apps\\notes.exe",  // the process's image path
//       "visible": true, "cloaked": false, "minimized": false,
//       "child": false, "tool": false,   // WS_CHILD, WS_EX_TOOLWINDOW
//       "style": 0, "ex_style": 0,       // further style bits
//       "rect": [100, 100, 900, 700],
//       "client_fail": false,         // GetClientRect fails
//       "hz": 60                      // frames per second to its captures
//                                     // (default: none)
//     }],
//     "foreground": "0x30010",        // a listed window (default: none)
//     "processes": [{                 // after the windows' own: a pid given
//       "pid": 4242,                  // here replaces a window's process
//       "image": "C:\\Apps\\notes.exe" | "image_units": [67, 58],
//       "module": "notes.exe",        // GetModuleBaseNameW (absent: fails)
//       "open_fail": ["limited", "full"]  // OpenProcess fails for the limited
//                                     // query right / query and VM read
//     }],
//     "icons": [{                     // first icon of an executable
//       "path": "C:\\Games\\foo.exe",
//       "size": [256, 256],
//       "alpha": 255                  // pixel (x, y): blue x % 256, green
//                                     // y % 256, red (x + y) % 256, this
//     }],                             // alpha (default 255)
//     "audio": {                      // tones of the default audio world's
//       "speakers": {"hz": 440, "peak": 3277},   // render endpoint (default
//       "microphone": {"hz": 1000, "peak": 3277} // silent) and microphone;
//     },                              // peak on the 16-bit scale
//     "fail": ["EnumChildWindows", "GetProcessMemoryInfo=0x80070005",
//              "CoInitializeEx@torvex-segment-worker", "GetDIBits"]
//                                     // fail points by name, each with E_FAIL
//                                     // or the code after "="; CoInitializeEx
//                                     // alone fails the next call, with "@"
//                                     // every call on that thread; the icon
//                                     // steps PrivateExtractIconsW,
//                                     // GetIconInfo, GetObjectW, GetDC,
//                                     // GetDIBits, ReleaseDC, DeleteObject,
//                                     // DestroyIcon take no code
//   }

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dxgi/sim.h"
#include "platform/runtimes/sim.h"
#include "platform/wasapi/sim.h"
#include "platform/win32/display_sim.h"
#include "platform/win32/icons_sim.h"
#include "platform/win32/window_sim.h"
#include "platform/winrt/direct3d.h"

namespace torvex::sim_world {

struct ScenarioMonitor {
  platform::sim::dxgi::Monitor topology;
  platform::sim::win32::Display display;
  std::optional<platform::winrt::SizeInt32> item_size;
};

/// One fail point: its name as written before "=", the code, and for
/// CoInitializeEx the thread it is bound to.
struct FailPoint {
  std::string name;
  platform::win32::Hresult code = 0;
  std::string thread;
};

struct Scenario {
  bool nvidia = false;
  std::vector<platform::sim::runtimes::Runtime> runtimes;
  std::vector<ScenarioMonitor> monitors;
  std::vector<std::uintptr_t> enumeration;
  std::vector<platform::sim::win32::Window> windows;
  /// Windows that get frames as monitors do: handle and frames per second.
  std::vector<std::pair<std::uintptr_t, std::uint32_t>> window_rates;
  std::vector<platform::sim::win32::Process> processes;
  platform::win32::Hwnd foreground = 0;
  std::vector<platform::sim::win32::Icon> icons;
  /// The audio world, when the scenario changes the default one.
  std::optional<platform::sim::wasapi::World> audio;
  std::vector<FailPoint> failures;
};

/// Reads a scenario; `own_pid` stands for "self". Errors name the key.
std::expected<Scenario, std::string> parse_scenario(std::string_view text, std::uint32_t own_pid);

/// Puts the scenario into the stand-ins; the runtimes are copied into
/// `runtime_folder`, which becomes the runtime folder.
std::expected<void, std::string> apply_scenario(const Scenario& scenario,
                                                const std::filesystem::path& runtime_folder);

/// The file named by TORVEX_SIM_WORLD, read and applied, with the runtimes
/// in a private folder removed at exit; nothing when the variable is unset
/// or empty.
std::expected<void, std::string> load_scenario_from_environment();

}  // namespace torvex::sim_world
