/*
 * Reads the title, process, executable, state and size of one window, has them scored, and packs
 * the verdict into a candidate. Only the title can end the work early; another query that fails
 * leaves its field empty or at a fallback, and the scorer works with what remains. Each process
 * handle serves a single query and is closed when the function that opened it returns.
 */
#include "app/src/adapters/recording/game_detection/probe.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/src/base/text.h"
#include "platform/psapi/psapi.h"
#include "platform/win32/monitors.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::game_detection {
namespace {

namespace win32 = platform::win32;

constexpr std::size_t kImagePathCapacity = 32768;
constexpr std::size_t kModuleNameCapacity = 260;
constexpr std::string_view kUnknownExe = "unknown.exe";

// A process opened for one query, closed on every path; a failing close
// changes nothing.
class ProcessScope {
 public:
  // A pid of 0 stands for an unknown process; nothing is opened then, and callers see the same
  // empty handle as after a refused open.
  ProcessScope(std::uint32_t pid, std::uint32_t access) {
    if (pid != 0) {
      if (auto opened = win32::open_process(pid, access)) {
        handle_ = *opened;
      }
    }
  }
  ~ProcessScope() {
    if (handle_) {
      (void)win32::close_handle(*handle_);
    }
  }
  // A copy would close the same handle a second time.
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;
  const std::optional<win32::ProcessHandle>& handle() const { return handle_; }

 private:
  std::optional<win32::ProcessHandle> handle_;
};

// Gives an empty string for a window with no text and none for text that does not decode;
// observe_game_window drops the window in both cases. The extra unit is for the terminating NUL.
std::optional<std::string> title_of(win32::Hwnd window) {
  const std::size_t length = win32::get_window_text_length(window);
  if (length == 0) {
    return std::string();
  }
  return win32::from_wide_strict(win32::get_window_text(window, length + 1));
}

std::optional<std::string> image_path(std::uint32_t pid) {
  const ProcessScope process(pid, win32::kProcessQueryLimitedInformation);
  if (!process.handle()) {
    return std::nullopt;
  }
  auto image = win32::query_full_process_image_name(*process.handle(), kImagePathCapacity);
  if (!image) {
    return std::nullopt;
  }
  return win32::from_wide_strict(*image);
}

// Asks for more access than image_path does, so it can be refused for a process whose path is
// still readable; exe_name_of then falls back to that path.
std::optional<std::string> module_base_name(std::uint32_t pid) {
  const ProcessScope process(pid, win32::kProcessQueryInformation | win32::kProcessVmRead);
  if (!process.handle()) {
    return std::nullopt;
  }
  auto units = platform::psapi::get_module_base_name(*process.handle(), kModuleNameCapacity);
  if (!units) {
    return std::nullopt;
  }
  // The text before the first NUL.
  const auto nul = units->find(u'\0');
  if (nul != std::u16string::npos) {
    units->resize(nul);
  }
  auto name = win32::from_wide_strict(*units);
  if (!name || name->empty()) {
    return std::nullopt;
  }
  return name;
}

// Without a module name, "D:\Games\Foo\foo.exe" gives "foo.exe". A path that ends in a separator
// has nothing after it and gives the fixed name.
std::string exe_name_of(std::uint32_t pid, const std::optional<std::string>& path) {
  if (auto name = module_base_name(pid)) {
    return std::move(*name);
  }
  if (path) {
    const auto sep = path->find_last_of("\\/");
    const std::string name = sep == std::string::npos ? *path : path->substr(sep + 1);
    if (!name.empty()) {
      return name;
    }
  }
  return std::string(kUnknownExe);
}

}  // namespace

bool fullscreen_sized(const win32::Rect& window, const win32::Rect& monitor) {
  // Edges are widened to 64 bits before subtracting, so far-apart coordinates cannot overflow. An
  // inverted window counts as size 0, a monitor as at least 1. A 1920x1080 monitor asks for 1728
  // by 972.
  const std::int64_t w = std::max<std::int64_t>(std::int64_t{window.right} - window.left, 0);
  const std::int64_t h = std::max<std::int64_t>(std::int64_t{window.bottom} - window.top, 0);
  const std::int64_t mw = std::max<std::int64_t>(std::int64_t{monitor.right} - monitor.left, 1);
  const std::int64_t mh = std::max<std::int64_t>(std::int64_t{monitor.bottom} - monitor.top, 1);
  return w >= (mw * 9) / 10 && h >= (mh * 9) / 10;
}

std::optional<WindowObservation> observe_game_window(win32::Hwnd window) {
  const auto title = title_of(window);
  if (!title) {
    return std::nullopt;
  }
  const std::string_view trimmed = base::trim_whitespace(*title);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  WindowObservation obs;
  obs.title = std::string(trimmed);
  obs.window = window;
  if (const std::uint32_t pid = win32::get_window_thread_process_id(window); pid != 0) {
    obs.process_id = pid;
  }
  // The path is read first because exe_name_of falls back to it. With no process id both calls get
  // 0, so the path is empty and the name is the fixed one.
  obs.exe_path = image_path(obs.process_id.value_or(0));
  obs.exe_name = exe_name_of(obs.process_id.value_or(0), obs.exe_path);
  obs.foreground = win32::get_foreground_window() == window;
  obs.minimized = win32::is_iconic(window);
  if (const auto rect = win32::get_window_rect(window)) {
    const auto monitor = win32::monitor_from_window(window, win32::MonitorDefault::ToNearest);
    if (monitor != 0) {
      if (const auto info = win32::get_monitor_info(monitor)) {
        obs.fullscreen_sized = fullscreen_sized(*rect, info->monitor);
      }
    }
  }
  return obs;
}

std::optional<GameCandidate> probe_game_window(win32::Hwnd window,
                                               std::span<const InstalledGameEntry> entries) {
  auto obs = observe_game_window(window);
  if (!obs) {
    return std::nullopt;
  }
  // Scoring has to come before the return, which moves strings out of obs.
  GameScore score = score_game_candidate(*obs, entries);
  return GameCandidate{.id = fmt::format("wgc://window/0x{:x}", static_cast<std::uint64_t>(window)),
                       .name = std::move(score.name),
                       .detail = std::move(score.detail),
                       .reasons = std::move(score.reasons),
                       .exe_name = std::move(obs->exe_name),
                       .exe_path = std::move(obs->exe_path),
                       .process_id = obs->process_id,
                       .recognized = score.recognized,
                       .hidden = score.hidden,
                       .confidence = score.confidence};
}

}  // namespace torvex::adapters::recording::game_detection
