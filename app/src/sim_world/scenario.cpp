/*
 * Builds a simulated Windows machine from a JSON text: a display adapter, monitors, windows,
 * processes, icons, sound and calls that fail. Parsing turns the text into a scenario value and
 * stops at the first problem, with an error that names the place, such as monitors[1].rect.
 * Applying then hands that value to the simulators, with the failures last. Loading from the
 * environment joins both steps, makes a runtime folder for this run and starts a thread that
 * delivers frames. When the environment variable is unset or empty, it does nothing and succeeds.
 */
#include "app/src/sim_world/scenario.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "platform/com/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/psapi/sim.h"
#include "platform/wasapi/sim.h"
#include "platform/wgc/sim.h"
#include "platform/win32/icons_sim.h"
#include "platform/win32/wide.h"

namespace torvex::sim_world {
namespace {

namespace dsim = platform::sim::dxgi;
namespace wsim = platform::sim::win32;
using platform::win32::Hresult;
using Runtime = platform::sim::runtimes::Runtime;

using Fail = std::unexpected<std::string>;

// Monitors and windows without a handle of their own get one from their index: monitor 0 gets
// 0x10001 and monitor 1 gets 0x10002, while window 0 gets 0x30010 and window 1 gets 0x30020.
constexpr std::uintptr_t kFirstMonitorHandle = 0x10001;
constexpr std::uintptr_t kWindowHandleBase = 0x30000;
// A window without a "pid" belongs to process 4000 plus its index, so such windows do not share a
// process with each other.
constexpr std::uint32_t kFirstOtherPid = 4000;
constexpr std::int32_t kDefaultWidth = 1920;
constexpr std::int32_t kDefaultHeight = 1080;
constexpr std::uint32_t kPlainAdapterLuid = 0x51;

// What a fail point does when applied.
using Applier = std::function<void(const FailPoint&)>;

// Ties the names a scenario may list under "fail" to the simulator call that arms each one.
// Parsing checks names against this table and applying looks them up in it, so a new fail point
// needs just an entry here.
const std::map<std::string, Applier, std::less<>>& fail_points() {
  using WgcPoint = platform::sim::wgc::Point;
  // The point is captured by value, so the applier stays valid in the static table after this
  // helper is gone.
  auto wgc = [](WgcPoint point) {
    return [point](const FailPoint& f) { platform::sim::wgc::fail_at(point, f.code); };
  };
  // GDI and User32 report failure without a code.
  auto icon = [](wsim::IconStep step) {
    // The code is dropped, so "GetDC=0x80070005" acts the same as "GetDC".
    return [step](const FailPoint&) { wsim::fail_icon_step(step); };
  };
  // Built on the first call and shared by later ones, which is why a reference can be returned.
  static const std::map<std::string, Applier, std::less<>> points{
      {"EnumDisplayMonitors", [](const FailPoint& f) { wsim::fail_enum_display_monitors(f.code); }},
      {"GetMonitorInfoW", [](const FailPoint& f) { wsim::fail_get_monitor_info(f.code); }},
      {"GetDisplayConfigBufferSizes",
       [](const FailPoint& f) {
         wsim::fail_display_config(wsim::DisplayConfigPoint::BufferSizes, f.code);
       }},
      {"QueryDisplayConfig",
       [](const FailPoint& f) {
         wsim::fail_display_config(wsim::DisplayConfigPoint::Query, f.code);
       }},
      {"EnumChildWindows", [](const FailPoint& f) { wsim::fail_enum_child_windows(f.code); }},
      {"PostThreadMessageW", [](const FailPoint& f) { wsim::fail_post_thread_message(f.code); }},
      {"GetProcessMemoryInfo", [](const FailPoint& f) { platform::sim::psapi::fail(f.code); }},
      {"CloseHandle", [](const FailPoint& f) { wsim::fail_close_handle(f.code); }},
      {"PrivateExtractIconsW", icon(wsim::IconStep::PrivateExtractIcons)},
      {"GetIconInfo", icon(wsim::IconStep::GetIconInfo)},
      {"GetObjectW", icon(wsim::IconStep::GetObject)},
      {"GetDC", icon(wsim::IconStep::GetDc)},
      {"GetDIBits", icon(wsim::IconStep::GetDibits)},
      {"ReleaseDC", icon(wsim::IconStep::ReleaseDc)},
      {"DeleteObject", icon(wsim::IconStep::DeleteObject)},
      {"DestroyIcon", icon(wsim::IconStep::DestroyIcon)},
      {"CoInitializeEx",
       [](const FailPoint& f) {
         // With a thread name the failure is tied to that thread; without one it goes to
         // fail_next.
         if (f.thread.empty()) {
           platform::sim::com::fail_next(f.code);
         } else {
           platform::sim::com::fail_on_thread(f.thread, f.code);
         }
       }},
      {"IsSupported", wgc(WgcPoint::IsSupported)},
      {"ActivationFactory", wgc(WgcPoint::ActivationFactory)},
      {"CreateForWindow", wgc(WgcPoint::CreateForWindow)},
      {"CreateForMonitor", wgc(WgcPoint::CreateForMonitor)},
      {"ItemSize", wgc(WgcPoint::ItemSize)},
      {"CreateController", wgc(WgcPoint::CreateController)},
      {"CreatePool", wgc(WgcPoint::CreatePool)},
      {"CreateSession", wgc(WgcPoint::CreateSession)},
      {"StartCapture", wgc(WgcPoint::StartCapture)},
      {"TryGetNextFrame", wgc(WgcPoint::TryGetNextFrame)},
  };
  return points;
}

// Builds the place named in error texts: "monitors[0]" and "rect" give "monitors[0].rect", and the
// empty place of the root gives the bare key.
std::string at(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Refuses keys the format does not have.
std::expected<void, std::string> known_keys(const json::Value& object, std::string_view where,
                                            std::initializer_list<std::string_view> keys) {
  // Callers check first that the value is an object. Because of this loop a misspelt key is an
  // error and not a default used in silence.
  for (const auto& [key, value] : object.as_object()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return Fail(fmt::format("unknown key {}", at(where, key)));
    }
  }
  return {};
}

// Has three outcomes: an error for a wrong type, a null pointer for an absent key, and otherwise a
// pointer to the value. Callers test the result first and the pointer second. The pointer aims
// into `object` and lives no longer than the parsed document. A JSON null is a value of another
// kind, so it counts as a wrong type and not as an absent key.
std::expected<const json::Value*, std::string> member(const json::Value& object,
                                                      std::string_view key, json::Kind kind,
                                                      std::string_view where) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return nullptr;
  if (value->kind() != kind) return Fail(fmt::format("{} has the wrong type", at(where, key)));
  return value;
}

// The outer level of the result carries a type error, the inner one tells an absent key from a
// given text, so each caller can choose its own default. The readers below that return an optional
// work the same way.
std::expected<std::optional<std::string>, std::string> text(const json::Value& object,
                                                            std::string_view key,
                                                            std::string_view where) {
  auto value = member(object, key, json::Kind::String, where);
  if (!value) return Fail(value.error());
  if (*value == nullptr) return std::nullopt;
  return (*value)->as_string();
}

std::expected<std::optional<bool>, std::string> flag(const json::Value& object,
                                                     std::string_view key, std::string_view where) {
  auto value = member(object, key, json::Kind::Bool, where);
  if (!value) return Fail(value.error());
  if (*value == nullptr) return std::nullopt;
  return (*value)->as_bool();
}

std::expected<std::int64_t, std::string> integer(const json::Value& value, std::string_view where) {
  if (value.kind() != json::Kind::Number) return Fail(fmt::format("{} is not a number", where));
  const auto& n = value.as_number();
  // A value above INT64_MAX is refused here like a fraction; a plain cast would turn it negative.
  if (n.type == json::Number::Type::PosInt && n.u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.u);
  }
  if (n.type == json::Number::Type::NegInt) return n.i;
  return Fail(fmt::format("{} is not a whole number", where));
}

std::expected<std::optional<std::uint32_t>, std::string> unsigned32(const json::Value& object,
                                                                    std::string_view key,
                                                                    std::string_view where) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  auto n = integer(*value, at(where, key));
  if (!n) return Fail(n.error());
  // Compared in 64 bits before the cast, so 4294967296 is refused instead of turning into 0.
  if (*n < 0 || *n > UINT32_MAX) return Fail(fmt::format("{} is out of range", at(where, key)));
  return static_cast<std::uint32_t>(*n);
}

// A handle: a number or "0x" and hexadecimal digits.
std::expected<std::optional<std::uintptr_t>, std::string> handle(const json::Value& object,
                                                                 std::string_view where,
                                                                 std::string_view key = "handle") {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  const std::string name = at(where, key);
  std::uint64_t parsed = 0;
  if (value->kind() == json::Kind::String) {
    std::string_view digits = value->as_string();
    // In a text the prefix is required: "0x1A" gives 26, while "1A" and a bare "0x" are refused.
    if (!digits.starts_with("0x") || digits.size() < 3) {
      return Fail(fmt::format("{} is not a hexadecimal handle", name));
    }
    // from_chars does not accept "0x" itself in base 16. It also stops at the first bad digit, so
    // the check that it reached the end is what refuses "0x12zz".
    digits.remove_prefix(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed, 16);
    if (ec != std::errc{} || end != digits.data() + digits.size()) {
      return Fail(fmt::format("{} is not a hexadecimal handle", name));
    }
  } else {
    auto n = integer(*value, name);
    if (!n) return Fail(n.error());
    if (*n < 0) return Fail(fmt::format("{} is out of range", name));
    parsed = static_cast<std::uint64_t>(*n);
  }
  // Zero is the null handle on Windows, so neither the number 0 nor "0x0" may name a window or
  // monitor.
  if (parsed == 0) return Fail(fmt::format("{} is 0", name));
  return static_cast<std::uintptr_t>(parsed);
}

// [left, top, right, bottom].
std::expected<std::optional<platform::win32::Rect>, std::string> rect(const json::Value& object,
                                                                      std::string_view key,
                                                                      std::string_view where) {
  auto value = member(object, key, json::Kind::Array, where);
  if (!value) return Fail(value.error());
  if (*value == nullptr) return std::nullopt;
  const auto& items = (*value)->as_array();
  const std::string name = at(where, key);
  if (items.size() != 4) return Fail(fmt::format("{} needs four numbers", name));
  std::int32_t v[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = integer(items[i], name);
    if (!n) return Fail(n.error());
    // Checked before narrowing. Negative numbers are fine, since a monitor to the left of the
    // primary one has them.
    if (*n < INT32_MIN || *n > INT32_MAX) return Fail(fmt::format("{} is out of range", name));
    v[i] = static_cast<std::int32_t>(*n);
  }
  // Equal edges pass, so an empty rectangle can be described; only a right edge before the left or
  // a bottom above the top is refused.
  if (v[2] < v[0] || v[3] < v[1]) return Fail(fmt::format("{} is inverted", name));
  return platform::win32::Rect{v[0], v[1], v[2], v[3]};
}

std::expected<Runtime, std::string> runtime_named(std::string_view name) {
  if (name == "nvenc") return Runtime::Nvenc;
  if (name == "amf") return Runtime::Amf;
  if (name == "vpl") return Runtime::Vpl;
  if (name == "mfx") return Runtime::Mfx;
  return Fail(fmt::format("unknown runtime {}", name));
}

std::u16string wide(std::string_view utf8) {
  // The converter's result ends in a NUL. Left in place, it would become part of the stored title,
  // name or path.
  auto units = platform::win32::to_wide_nul(utf8);
  units.pop_back();
  return units;
}

// UTF-16 units as stored, unpaired surrogates included.
std::expected<std::optional<std::u16string>, std::string> units(const json::Value& object,
                                                                std::string_view key,
                                                                std::string_view where) {
  auto value = member(object, key, json::Kind::Array, where);
  if (!value) return Fail(value.error());
  if (*value == nullptr) return std::nullopt;
  const std::string name = at(where, key);
  std::u16string out;
  for (const auto& item : (*value)->as_array()) {
    auto n = integer(item, name);
    if (!n) return Fail(n.error());
    // The limit is one UTF-16 unit: 65535 passes and 65536 is refused, before the cast could cut
    // it to 0.
    if (*n < 0 || *n > 0xFFFF) return Fail(fmt::format("{} holds a unit out of range", name));
    out.push_back(static_cast<char16_t>(*n));
  }
  return out;
}

// A text given either as "key" (UTF-8) or as "units_key" (UTF-16 units).
std::expected<std::optional<std::u16string>, std::string> text_or_units(const json::Value& object,
                                                                        std::string_view key,
                                                                        std::string_view units_key,
                                                                        std::string_view where) {
  auto utf8 = text(object, key, where);
  if (!utf8) return Fail(utf8.error());
  auto raw = units(object, units_key, where);
  if (!raw) return Fail(raw.error());
  // Giving both forms is refused even when they agree, so there is no rule to remember about which
  // one wins.
  if (*utf8 && *raw) {
    return Fail(fmt::format("{} gives both {} and {}", where, key, units_key));
  }
  if (*utf8) return wide(**utf8);
  // Either the given units or nothing, in which case the caller's default applies.
  return *raw;
}

// Reads one monitor and fills in what is left out, so an empty object is a 1920 by 1080 monitor at
// 60 Hz. The caller keeps `next_left` between calls, starting at 0, which makes the default
// positions depend on the order of the array.
std::expected<ScenarioMonitor, std::string> read_monitor(const json::Value& value, std::size_t i,
                                                         std::int32_t& next_left) {
  const std::string where = fmt::format("monitors[{}]", i);
  if (value.kind() != json::Kind::Object) return Fail(fmt::format("{} is not an object", where));
  if (auto k = known_keys(
          value, where,
          {"handle", "device", "rect", "refresh", "mode", "friendly", "active_path", "item_size"});
      !k) {
    return Fail(k.error());
  }
  ScenarioMonitor m;
  auto h = handle(value, where);
  if (!h) return Fail(h.error());
  m.topology.handle = h->value_or(kFirstMonitorHandle + i);
  auto device = text(value, "device", where);
  if (!device) return Fail(device.error());
  // Display devices count from 1 on Windows, so index 0 becomes \\.\DISPLAY1.
  m.topology.device_name = wide(device->value_or(fmt::format("\\\\.\\DISPLAY{}", i + 1)));
  auto r = rect(value, "rect", where);
  if (!r) return Fail(r.error());
  const auto area =
      r->value_or(platform::win32::Rect{next_left, 0, next_left + kDefaultWidth, kDefaultHeight});
  m.topology.desktop = {area.left, area.top, area.right, area.bottom};
  // Keeps the furthest right edge so far. Two monitors without a "rect" cover 0 to 1920 and 1920
  // to 3840, while a first monitor at -1280 to 0 leaves the mark at 0.
  next_left = std::max(next_left, area.right);
  auto refresh = unsigned32(value, "refresh", where);
  if (!refresh) return Fail(refresh.error());
  // The rate is a fraction over 1, so 144 is stored as 144/1. A given 0 is kept as it is, and the
  // frame pump treats it as 60.
  m.topology.refresh_rate = {refresh->value_or(60), 1};

  // Absent leaves the display's own default mode, the text "fail" sets the failure flag, and an
  // object gives a mode.
  if (const json::Value* mode = value.find("mode")) {
    const std::string mode_where = at(where, "mode");
    if (mode->kind() == json::Kind::String && mode->as_string() == "fail") {
      m.display.settings_fail = true;
    } else if (mode->kind() == json::Kind::Object) {
      if (auto k = known_keys(*mode, mode_where, {"width", "height", "hz"}); !k) {
        return Fail(k.error());
      }
      platform::sim::win32::DisplayMode read;
      // Pairs each key with the field it fills. A key left out gives 0, because the object
      // replaces the whole mode and is not merged into a default one.
      for (auto [key, field] : {std::pair{"width", &read.width}, std::pair{"height", &read.height},
                                std::pair{"hz", &read.refresh_hz}}) {
        auto n = unsigned32(*mode, key, mode_where);
        if (!n) return Fail(n.error());
        *field = n->value_or(0);
      }
      m.display.mode = read;
    } else {
      return Fail(fmt::format("{} is neither an object nor \"fail\"", mode_where));
    }
  }
  auto friendly = text(value, "friendly", where);
  if (!friendly) return Fail(friendly.error());
  m.display.friendly_name = wide(friendly->value_or(""));
  auto active = flag(value, "active_path", where);
  if (!active) return Fail(active.error());
  m.display.active_path = active->value_or(true);
  // An absent size leaves item_size unset, which later tells the frame pump to use the size of the
  // desktop area.
  if (auto size = member(value, "item_size", json::Kind::Array, where); !size) {
    return Fail(size.error());
  } else if (*size != nullptr) {
    const auto& items = (*size)->as_array();
    if (items.size() != 2) return Fail(fmt::format("{}.item_size needs two numbers", where));
    auto w = integer(items[0], at(where, "item_size"));
    auto hgt = integer(items[1], at(where, "item_size"));
    if (!w) return Fail(w.error());
    if (!hgt) return Fail(hgt.error());
    // Zero passes, so a capture item without any area can be simulated; the upper limit keeps the
    // casts below exact.
    if (*w < 0 || *hgt < 0 || *w > INT32_MAX || *hgt > INT32_MAX) {
      return Fail(fmt::format("{}.item_size is out of range", where));
    }
    m.item_size =
        platform::winrt::SizeInt32{static_cast<std::int32_t>(*w), static_cast<std::int32_t>(*hgt)};
  }
  return m;
}

// Adds to `out` instead of returning a window, because one item can also yield a process and a
// frame rate. After an error `out` may hold part of the item; parse_scenario then returns the
// error and the partial scenario is dropped.
std::expected<void, std::string> read_window(const json::Value& value, std::size_t i,
                                             std::uint32_t own_pid, Scenario& out) {
  const std::string where = fmt::format("windows[{}]", i);
  if (value.kind() != json::Kind::Object) return Fail(fmt::format("{} is not an object", where));
  if (auto k = known_keys(
          value, where,
          {"handle", "title", "title_units", "class", "pid", "image", "visible", "cloaked",
           "minimized", "child", "tool", "style", "ex_style", "rect", "client_fail", "hz"});
      !k) {
    return Fail(k.error());
  }
  wsim::Window w;
  auto h = handle(value, where);
  if (!h) return Fail(h.error());
  w.handle = h->value_or(kWindowHandleBase + 0x10 * (i + 1));
  auto title = text_or_units(value, "title", "title_units", where);
  if (!title) return Fail(title.error());
  w.title = title->value_or(u"");
  auto class_name = text(value, "class", where);
  if (!class_name) return Fail(class_name.error());
  w.class_name = wide(class_name->value_or(""));

  // The default stands unless "pid" is given, either as a number or as "self", which takes the
  // process ID passed in by the caller.
  w.pid = kFirstOtherPid + static_cast<std::uint32_t>(i);
  if (const json::Value* pid = value.find("pid")) {
    if (pid->kind() == json::Kind::String && pid->as_string() == "self") {
      w.pid = own_pid;
    } else {
      auto n = unsigned32(value, "pid", where);
      if (!n) return Fail(n.error());
      // The outer level was checked just above, and the inner one holds a value because the key
      // was found.
      w.pid = **n;
    }
  }
  // Derived from the process, so windows that share a pid share a thread as well: pid 4000 gives
  // thread 4001.
  w.thread_id = w.pid + 1;

  struct Bit {
    const char* key;
    bool* field;
  };
  // These three have no field of that name in the window. Further down they become a style bit, an
  // extended style bit and a failure code.
  bool child = false;
  bool tool = false;
  bool client_fail = false;
  for (const Bit& bit :
       {Bit{"visible", &w.visible}, Bit{"cloaked", &w.cloaked}, Bit{"minimized", &w.minimized},
        Bit{"child", &child}, Bit{"tool", &tool}, Bit{"client_fail", &client_fail}}) {
    auto read = flag(value, bit.key, where);
    if (!read) return Fail(read.error());
    // Writes only when the flag was given, so an absent one leaves the default that the field
    // already has.
    if (*read) *bit.field = **read;
  }
  auto style = unsigned32(value, "style", where);
  if (!style) return Fail(style.error());
  auto ex_style = unsigned32(value, "ex_style", where);
  if (!ex_style) return Fail(ex_style.error());
  // The flags add bits to the raw styles and do not clear them: "child": false has no effect on a
  // child bit set through "style".
  w.style = style->value_or(0) | (child ? platform::win32::kWsChild : 0);
  w.ex_style = ex_style->value_or(0) | (tool ? platform::win32::kWsExToolWindow : 0);
  if (client_fail) w.client_failure = platform::win32::kEFail;
  auto hz = unsigned32(value, "hz", where);
  if (!hz) return Fail(hz.error());
  // A rate of 0 counts as none, so that window gets no frames. The frame pump divides by this
  // number and relies on zeros being kept out.
  if (*hz && **hz > 0) out.window_rates.push_back({static_cast<std::uintptr_t>(w.handle), **hz});

  auto r = rect(value, "rect", where);
  if (!r) return Fail(r.error());
  w.frame = r->value_or(platform::win32::Rect{100, 100, 900, 700});
  // The client area has the full size of the frame, as if the window had no border; the default
  // frame gives 800 by 600.
  w.client = {0, 0, w.frame.right - w.frame.left, w.frame.bottom - w.frame.top};

  auto image = text(value, "image", where);
  if (!image) return Fail(image.error());
  // Only an "image" creates a process entry here. Without one the pid stands on the window alone,
  // unless "processes" describes it.
  if (*image) out.processes.push_back(wsim::Process{.pid = w.pid, .image_path = wide(**image)});
  // Has to be last, since `w` is moved from and its handle and pid are used above.
  out.windows.push_back(std::move(w));
  return {};
}

std::expected<wsim::Process, std::string> read_process(const json::Value& value, std::size_t i) {
  const std::string where = fmt::format("processes[{}]", i);
  if (value.kind() != json::Kind::Object) return Fail(fmt::format("{} is not an object", where));
  if (auto k = known_keys(value, where, {"pid", "image", "image_units", "module", "open_fail"});
      !k) {
    return Fail(k.error());
  }
  wsim::Process p;
  auto pid = unsigned32(value, "pid", where);
  if (!pid) return Fail(pid.error());
  // The pid is the one required key, as it is what links a process to its windows.
  if (!*pid) return Fail(fmt::format("{}.pid is missing", where));
  p.pid = **pid;
  auto image = text_or_units(value, "image", "image_units", where);
  if (!image) return Fail(image.error());
  p.image_path = image->value_or(u"");
  auto module = text(value, "module", where);
  if (!module) return Fail(module.error());
  // Assigned only when given, so the simulator's own default stays otherwise.
  if (*module) p.module_name = wide(**module);
  auto fails = member(value, "open_fail", json::Kind::Array, where);
  if (!fails) return Fail(fails.error());
  if (*fails != nullptr) {
    // The list may name one kind of open or both, and repeating a name changes nothing. An item
    // that is not a text matches neither kind and gets the same error.
    for (const auto& item : (*fails)->as_array()) {
      const bool limited = item.kind() == json::Kind::String && item.as_string() == "limited";
      const bool full = item.kind() == json::Kind::String && item.as_string() == "full";
      if (!limited && !full) {
        return Fail(fmt::format("{}.open_fail holds neither \"limited\" nor \"full\"", where));
      }
      (limited ? p.limited_open_failure : p.full_open_failure) =
          platform::win32::hresult_from_win32(5);  // ERROR_ACCESS_DENIED
    }
  }
  return p;
}

std::expected<wsim::Icon, std::string> read_icon(const json::Value& value, std::size_t i) {
  const std::string where = fmt::format("icons[{}]", i);
  if (value.kind() != json::Kind::Object) return Fail(fmt::format("{} is not an object", where));
  if (auto k = known_keys(value, where, {"path", "size", "alpha"}); !k) return Fail(k.error());
  auto path = text(value, "path", where);
  if (!path) return Fail(path.error());
  if (!*path) return Fail(fmt::format("{}.path is missing", where));
  auto size = member(value, "size", json::Kind::Array, where);
  if (!size) return Fail(size.error());
  // Kept in 64 bits until the range check is done, so the casts at the end cannot lose anything.
  // Without a "size" the icon is 256 by 256.
  std::int64_t dims[2] = {256, 256};
  if (*size != nullptr) {
    const auto& items = (*size)->as_array();
    if (items.size() != 2) return Fail(fmt::format("{}.size needs two numbers", where));
    for (std::size_t k = 0; k < 2; ++k) {
      auto n = integer(items[k], at(where, "size"));
      if (!n) return Fail(n.error());
      if (*n < 1 || *n > 4096) return Fail(fmt::format("{}.size is out of range", where));
      dims[k] = *n;
    }
  }
  auto alpha = unsigned32(value, "alpha", where);
  if (!alpha) return Fail(alpha.error());
  // An absent alpha counts as 255, fully opaque. The check keeps the cast to eight bits exact: 256
  // would otherwise become 0.
  if (alpha->value_or(255) > 255) return Fail(fmt::format("{}.alpha is out of range", where));
  return wsim::patterned_icon(wide(**path), static_cast<std::int32_t>(dims[0]),
                              static_cast<std::int32_t>(dims[1]),
                              static_cast<std::uint8_t>(alpha->value_or(255)));
}

// "Name", "Name=0x80070005", "CoInitializeEx@thread" (with "=code" after).
std::expected<FailPoint, std::string> read_fail_point(const json::Value& value, std::size_t i) {
  const std::string where = fmt::format("fail[{}]", i);
  if (value.kind() != json::Kind::String) return Fail(fmt::format("{} is not a text", where));
  std::string_view spec = value.as_string();
  FailPoint point;
  // The general failure stands when the text gives no code of its own.
  point.code = platform::win32::kEFail;
  // The code is cut off first, so that it does not end up in the thread name:
  // "CoInitializeEx@worker=0x80070005" splits into the name, the thread "worker" and the code.
  if (auto eq = spec.find('='); eq != std::string_view::npos) {
    std::string_view code = spec.substr(eq + 1);
    spec = spec.substr(0, eq);
    std::uint32_t bits = 0;
    // Unlike for handles, the prefix is optional, and the digits are hexadecimal either way: "=10"
    // means 16.
    if (code.starts_with("0x")) code.remove_prefix(2);
    auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), bits, 16);
    // A code that needs more than 32 bits sets `ec` and ends in the same error as a bad digit.
    if (code.empty() || ec != std::errc{} || end != code.data() + code.size()) {
      return Fail(fmt::format("{} has no hexadecimal code after =", where));
    }
    point.code = platform::win32::hresult(bits);
  }
  if (auto at_sign = spec.find('@'); at_sign != std::string_view::npos) {
    point.thread = std::string(spec.substr(at_sign + 1));
    spec = spec.substr(0, at_sign);
    // Only the CoInitializeEx entry looks at the thread. With another name it would be ignored
    // without a word, so it is refused here.
    if (spec != "CoInitializeEx" || point.thread.empty()) {
      return Fail(fmt::format("{}: only CoInitializeEx takes a thread", where));
    }
  }
  point.name = std::string(spec);
  // Checked while parsing, because apply_scenario uses at(), which throws for a name the table
  // does not have.
  if (!fail_points().contains(point.name)) {
    return Fail(fmt::format("{}: unknown fail point {}", where, point.name));
  }
  return point;
}

// The default audio world with the tones the scenario gives its render
// endpoint ("speakers") and its microphone.
std::expected<platform::sim::wasapi::World, std::string> read_audio(const json::Value& value) {
  namespace asim = platform::sim::wasapi;
  if (value.kind() != json::Kind::Object) return Fail("audio is not an object");
  if (auto k = known_keys(value, "audio", {"speakers", "microphone"}); !k) return Fail(k.error());
  // Starting from the default world means that a side left out keeps its default sound, and an
  // empty "audio" object gives the default world as it is.
  asim::World world = asim::default_world();
  for (auto [key, flow] : {std::pair{"speakers", asim::DataFlow::Render},
                           std::pair{"microphone", asim::DataFlow::Capture}}) {
    const std::string where = at("audio", key);
    auto tone = member(value, key, json::Kind::Object, "audio");
    if (!tone) return Fail(tone.error());
    if (*tone == nullptr) continue;
    if (auto k = known_keys(**tone, where, {"hz", "peak"}); !k) return Fail(k.error());
    auto hz = unsigned32(**tone, "hz", where);
    if (!hz) return Fail(hz.error());
    auto peak = unsigned32(**tone, "peak", where);
    if (!peak) return Fail(peak.error());
    // This compares an optional with a number. An absent peak is less than any number, so only a
    // given one can be refused.
    if (*peak > 32767u) return Fail(fmt::format("{}.peak is out of range", where));
    for (auto& endpoint : world.endpoints) {
      if (endpoint.flow != flow) continue;
      // An endpoint that already plays a sine keeps whichever of the two values is not given.
      // Another kind of source is replaced by a sine with the default values of its type.
      const auto* was = std::get_if<asim::Sine>(&endpoint.source);
      asim::Sine sine = was ? *was : asim::Sine{};
      if (*hz) sine.hz = **hz;
      if (*peak) sine.peak = static_cast<float>(**peak);
      endpoint.source = sine;
    }
  }
  return world;
}

// Each item of the array `key` of `root` through `read` (item, index).
template <class T, class Read>
std::expected<void, std::string> read_list(const json::Value& root, std::string_view key, Read read,
                                           std::vector<T>& out) {
  // An absent list leaves `out` as it was. The first bad item ends the reading, and the items
  // before it stay in `out`.
  auto value = member(root, key, json::Kind::Array, "");
  if (!value) return Fail(value.error());
  if (*value == nullptr) return {};
  const auto& items = (*value)->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto item = read(items[i], i);
    if (!item) return Fail(item.error());
    out.push_back(std::move(*item));
  }
  return {};
}

}  // namespace

// The order of the steps matters. "nvidia" comes before "runtimes", whose default depends on it;
// "monitors" comes before "enumeration" and "windows" before "foreground", since the later key
// must name something already read. "processes" follows "windows" because both fill the same list
// and the later entry is meant to win.
std::expected<Scenario, std::string> parse_scenario(std::string_view text_in,
                                                    std::uint32_t own_pid) {
  auto parsed = json::parse(text_in);
  if (!parsed) return Fail(parsed.error());
  const json::Value& root = *parsed;
  if (root.kind() != json::Kind::Object) return Fail("the scenario is not an object");
  if (auto k = known_keys(root, "",
                          {"nvidia", "runtimes", "monitors", "enumeration", "windows", "foreground",
                           "processes", "icons", "audio", "fail"});
      !k) {
    return Fail(k.error());
  }
  Scenario scenario;
  auto nvidia = flag(root, "nvidia", "");
  if (!nvidia) return Fail(nvidia.error());
  scenario.nvidia = nvidia->value_or(false);

  auto runtimes = member(root, "runtimes", json::Kind::Array, "");
  if (!runtimes) return Fail(runtimes.error());
  // An absent list follows the adapter, so "nvidia": true brings NVENC. An empty list is a choice
  // of its own and gives no runtime at all, even with an NVIDIA adapter.
  if (*runtimes == nullptr) {
    if (scenario.nvidia) scenario.runtimes = {Runtime::Nvenc};
  } else {
    for (const auto& item : (*runtimes)->as_array()) {
      if (item.kind() != json::Kind::String) return Fail("runtimes holds a non-text");
      auto runtime = runtime_named(item.as_string());
      if (!runtime) return Fail(runtime.error());
      scenario.runtimes.push_back(*runtime);
    }
  }

  std::int32_t next_left = 0;
  // Captures the running left edge by reference, which lets read_monitor fit the two arguments
  // that read_list passes.
  auto monitor = [&](const json::Value& item, std::size_t i) {
    return read_monitor(item, i, next_left);
  };
  if (auto read = read_list(root, "monitors", monitor, scenario.monitors); !read) {
    return Fail(read.error());
  }

  auto order = member(root, "enumeration", json::Kind::Array, "");
  if (!order) return Fail(order.error());
  if (*order != nullptr) {
    for (const auto& item : (*order)->as_array()) {
      if (item.kind() != json::Kind::String) return Fail("enumeration holds a non-text");
      // Compared in the stored UTF-16 form, so a default name such as \\.\DISPLAY2 can be listed
      // as well as a given one. Monitors may be left out of the list or repeated in it.
      const auto device = wide(item.as_string());
      auto it = std::find_if(scenario.monitors.begin(), scenario.monitors.end(),
                             [&](const auto& m) { return m.topology.device_name == device; });
      if (it == scenario.monitors.end()) {
        return Fail(fmt::format("enumeration names no monitor {}", item.as_string()));
      }
      scenario.enumeration.push_back(it->topology.handle);
    }
  }

  // Not read through read_list, because read_window fills several lists of the scenario and not
  // just one.
  auto windows = member(root, "windows", json::Kind::Array, "");
  if (!windows) return Fail(windows.error());
  if (*windows != nullptr) {
    const auto& items = (*windows)->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (auto w = read_window(items[i], i, own_pid, scenario); !w) return Fail(w.error());
    }
  }

  auto foreground = handle(root, "", "foreground");
  if (!foreground) return Fail(foreground.error());
  if (*foreground) {
    // Defaults are already filled in, so 0x30010 can name a first window that was given no handle.
    if (std::none_of(scenario.windows.begin(), scenario.windows.end(),
                     [&](const wsim::Window& w) { return w.handle == **foreground; })) {
      return Fail("foreground names no window");
    }
    scenario.foreground = **foreground;
  }

  if (auto read = read_list(root, "processes", read_process, scenario.processes); !read) {
    return Fail(read.error());
  }

  if (auto read = read_list(root, "icons", read_icon, scenario.icons); !read) {
    return Fail(read.error());
  }

  // Stays unset when absent, and apply_scenario then leaves the sound world alone.
  if (const json::Value* audio = root.find("audio")) {
    auto world = read_audio(*audio);
    if (!world) return Fail(world.error());
    scenario.audio = std::move(*world);
  }

  if (auto read = read_list(root, "fail", read_fail_point, scenario.failures); !read) {
    return Fail(read.error());
  }
  return scenario;
}

// Hands the scenario over piece by piece. The failures are armed last, so that the steps before
// them can neither run into them nor use them up. Nothing is rolled back: when the runtimes cannot
// be copied, the displays, windows and processes are already in place.
std::expected<void, std::string> apply_scenario(const Scenario& scenario,
                                                const std::filesystem::path& runtime_folder) {
  auto adapter = scenario.nvidia
                     ? dsim::make_adapter(platform::dxgi::kVendorNvidia, kPlainAdapterLuid)
                     : dsim::make_adapter(0, kPlainAdapterLuid);
  if (!scenario.nvidia) adapter.description = u"Simulated display adapter";
  for (const auto& m : scenario.monitors) {
    adapter.monitors.push_back(m.topology);
    wsim::set_display(m.topology.device_name, m.display);
    // Only an explicit size is set here; start_frame_pump sets the desktop size for the others.
    if (m.item_size) platform::sim::wgc::set_source(m.topology.handle, *m.item_size);
  }
  // All monitors hang on this one adapter. It is copied into the list, so it must be complete
  // before this call.
  dsim::set_adapters({adapter});
  wsim::set_monitor_order(scenario.enumeration);
  wsim::set_windows(scenario.windows);
  // set_processes keeps the last of a pid: "processes" come after the windows'.
  wsim::set_processes(scenario.processes);
  wsim::set_foreground(scenario.foreground);
  wsim::set_icons(scenario.icons);
  if (scenario.audio) platform::sim::wasapi::set_world(*scenario.audio);

  if (!platform::sim::runtimes::install(runtime_folder, scenario.runtimes)) {
    return Fail(fmt::format("cannot copy the encoder runtimes into {}", runtime_folder.string()));
  }
  // Set after the copying has succeeded, so that no library is looked up in a folder that is only
  // partly filled.
  platform::sim::dynlib::set_runtime_folder(runtime_folder);
  // The names were checked in parsing; a scenario put together in another way throws here on an
  // unknown name.
  for (const auto& point : scenario.failures) fail_points().at(point.name)(point);
  return {};
}

namespace {

// The monitors (and windows with "hz") of a loaded world show a moving
// picture: each gets a frame per refresh interval on the real clock, for as long as the program
// runs.
struct FramePump {
  std::atomic<bool> stop{false};
  std::thread thread;
  // The flag has to go up before the join, or the thread would not leave its loop. The thread
  // sleeps for 100 ms at most between two looks at the flag, so the end of the program can be held
  // up by about that long.
  ~FramePump() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// May start a thread only once per process: assigning to the pump's thread while it is still
// joinable would end the program.
void start_frame_pump(const Scenario& scenario) {
  struct Source {
    std::uintptr_t handle;
    std::chrono::nanoseconds interval;
  };
  std::vector<Source> sources;
  for (const auto& m : scenario.monitors) {
    const auto& rate = m.topology.refresh_rate;
    // A zero on either side of the fraction counts as 60 Hz, which also keeps the division below
    // from producing an endless interval. At 60 Hz the interval is 16,666,666 ns, cut down to a
    // whole number.
    const double hz = rate.denominator == 0 || rate.numerator == 0
                          ? 60.0
                          : static_cast<double>(rate.numerator) / rate.denominator;
    // An explicit size was already set by apply_scenario and must not be replaced by the desktop
    // size.
    if (!m.item_size) {
      const auto& r = m.topology.desktop;
      platform::sim::wgc::set_source(m.topology.handle, {r.right - r.left, r.bottom - r.top});
    }
    sources.push_back({static_cast<std::uintptr_t>(m.topology.handle),
                       std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / hz))});
  }
  for (const auto& [handle, hz] : scenario.window_rates) {
    // A rate entry holds just the handle and the number, so the window is searched for again to
    // take its picture size from the frame.
    for (const auto& w : scenario.windows) {
      if (static_cast<std::uintptr_t>(w.handle) != handle) continue;
      platform::sim::wgc::set_source(handle,
                                     {w.frame.right - w.frame.left, w.frame.bottom - w.frame.top});
    }
    // A whole-number division; read_window stores no rate of 0.
    sources.push_back({handle, std::chrono::nanoseconds(1'000'000'000 / hz)});
  }
  if (sources.empty()) return;
  // Static, so that the thread is stopped at program exit and not when this function returns. For
  // the same reason the lambda can use `pump` without capturing it.
  static FramePump pump;
  pump.thread = std::thread([sources = std::move(sources)] {
    using Clock = std::chrono::steady_clock;
    // Everything is due at the start, so each source gets its first frame on the first turn.
    std::vector<Clock::time_point> due(sources.size(), Clock::now());
    while (!pump.stop) {
      const auto now = Clock::now();
      // The longest sleep. Without this limit, sources with long intervals would delay the look at
      // `stop`.
      auto next = now + std::chrono::milliseconds(100);
      for (std::size_t i = 0; i < sources.size(); ++i) {
        if (due[i] <= now) {
          platform::sim::wgc::deliver_frame(sources[i].handle);
          // Counts on from the planned time and not from now, so small delays do not add up: with
          // a 10 ms interval, a frame due at 100 ms and sent at 103 ms is followed by one due at
          // 110 ms. When the thread is more than an interval late, `now` wins and the missed
          // frames are dropped instead of sent in a burst.
          due[i] = std::max(due[i] + sources[i].interval, now);
        }
        next = std::min(next, due[i]);
      }
      std::this_thread::sleep_until(next);
    }
  });
}

}  // namespace

std::expected<void, std::string> load_scenario_from_environment() {
  const char* path = std::getenv("TORVEX_SIM_WORLD");
  if (path == nullptr || *path == '\0') return {};
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail(fmt::format("cannot read the simulated world {}", path));
  std::stringstream text;
  text << file.rdbuf();
  auto scenario = parse_scenario(text.str(), static_cast<std::uint32_t>(::getpid()));
  if (!scenario) return Fail(fmt::format("simulated world {}: {}", path, scenario.error()));

  // The offered runtimes live in a folder of this run only; the libraries
  // stay mapped after their files go, so removal at exit is safe.
  const char* base = std::getenv("XDG_RUNTIME_DIR");
  // The order is XDG_RUNTIME_DIR, TMPDIR and then /tmp, and a variable that is set but empty
  // counts as unset.
  if (base == nullptr || *base == '\0') base = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/torvex-runtimes-XXXXXX", base && *base ? base : "/tmp");
  // mkdtemp replaces the six X in the buffer itself, so from here on `pattern` is the name of the
  // real folder.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(fmt::format("cannot create a runtime folder in {}", pattern));
  }
  // Static, so the folder goes when the program exits. This declaration is reached before the
  // static pump in start_frame_pump, and statics end in reverse order, so the frame thread is
  // joined before the folder is removed.
  static struct Remover {
    std::filesystem::path folder;
    ~Remover() {
      // With an error code a failed removal does not throw, which in a destructor would end the
      // program.
      std::error_code ec;
      if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
  } remover;
  // Set before applying, so that the folder is also removed at exit when copying into it fails
  // halfway.
  remover.folder = pattern;
  if (auto applied = apply_scenario(*scenario, pattern); !applied) return applied;
  start_frame_pump(*scenario);
  return {};
}

}  // namespace torvex::sim_world
