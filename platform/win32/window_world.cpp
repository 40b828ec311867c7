/*
 * Answers window and process queries from one in-memory World, which the simulation controls at
 * the end rewrite. Each entry point takes the World's mutex itself; most window queries go through
 * window_of, which copies the window out so the rest runs unlocked. Windows sit in a z-ordered
 * list with an index from handle to position, and each change to the list refreshes that index
 * before the lock is released. Process queries start with open_process, whose handle is checked
 * for identity and rights on each use until close_handle drops it.
 */
#include "platform/win32/window_world.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/win32/monitors.h"
#include "platform/win32/window_sim.h"

namespace torvex::platform::win32 {
namespace sim = platform::sim::win32;

namespace {

inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorPartialCopy = 299;
inline constexpr std::uintptr_t kFirstProcessHandle = 0x804;
// Far from the handles tests give their windows.
inline constexpr Hwnd kDesktopWindow = 0x10010;

// All fields are guarded by `mutex`. `index` is only valid for the present order of `windows`, so
// code that adds, removes, moves or renames a window must call reindex() before unlocking.
struct World {
  std::mutex mutex;
  std::vector<sim::Window> windows;             // topmost first
  std::unordered_map<Hwnd, std::size_t> index;  // handle -> position
  Hwnd foreground = 0;
  std::map<std::uint32_t, sim::Process> processes;
  std::optional<Hresult> enum_failure;
  std::size_t enum_failure_after = 0;
  // Open process handles -> the pid they were opened on.
  std::map<std::uintptr_t, std::uint32_t> handles;
  std::uintptr_t next_handle = kFirstProcessHandle;
  std::optional<Hresult> close_failure;

  // Positions shift on insert and erase, so the index is rebuilt whole. If a handle occurs twice,
  // the later entry wins: handles 5, 7, 5 leave 5 at position 2.
  void reindex() {
    index.clear();
    for (std::size_t i = 0; i < windows.size(); ++i) index[windows[i].handle] = i;
  }
  // The pointer goes into `windows`, so it holds only while the lock is held and the list is
  // unchanged.
  const sim::Window* find(Hwnd handle) const {
    auto it = index.find(handle);
    return it == index.end() ? nullptr : &windows[it->second];
  }
};

World& world() {
  static World w;
  return w;
}

// Returns a copy, so callers can read it after the lock is gone. The mutex is not recursive:
// calling this with the lock already held would deadlock.
std::optional<sim::Window> window_of(Hwnd handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (const auto* found = w.find(handle)) return *found;
  return std::nullopt;
}

Error invalid_window() { return Error{hresult_from_win32(kErrorInvalidWindowHandle)}; }

// The process behind an open handle with all of `rights`, or the error
// Windows gives; the world's lock is held.
std::expected<const sim::Process*, Error> opened(World& w, const ProcessHandle& process,
                                                 std::uint32_t rights) {
  // Both the value and the pid must match what open_process recorded; a ProcessHandle altered to
  // name another pid counts as invalid.
  auto open = w.handles.find(process.value);
  if (open == w.handles.end() || open->second != process.pid) {
    return std::unexpected(Error{hresult_from_win32(kErrorInvalidHandle)});
  }
  // Every requested bit must be present: asking for 0x0410 with a handle that has only 0x0400 is
  // denied.
  if ((process.access & rights) != rights) {
    return std::unexpected(Error{hresult_from_win32(kErrorAccessDenied)});
  }
  // set_processes and reset_windows can drop a process while handles to it stay open, so a live
  // handle may have nothing behind it.
  auto it = w.processes.find(process.pid);
  if (it == w.processes.end()) {
    return std::unexpected(Error{hresult_from_win32(kErrorInvalidParameter)});
  }
  return &it->second;
}

std::u16string truncated(const std::u16string& text, std::size_t capacity) {
  // Without this, capacity - 1 would wrap to the largest size_t and the whole text would be
  // returned. Otherwise one unit is left for the terminator: capacity 5 turns "window" into
  // "wind".
  if (capacity == 0) return {};
  return text.substr(0, std::min(text.size(), capacity - 1));
}

}  // namespace

std::uint32_t get_current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

Hwnd get_desktop_window() { return kDesktopWindow; }

std::expected<void, Error> enum_child_windows(Hwnd parent,
                                              const std::function<bool(Hwnd)>& callback) {
  // Handles and failure settings are copied in one locked step, so a callback that removes windows
  // or changes the failure does not affect this run. A window removed meanwhile is still handed
  // out.
  std::vector<Hwnd> handles;
  std::optional<Hresult> failure;
  std::size_t failure_after = 0;
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    failure = w.enum_failure;
    failure_after = w.enum_failure_after;
    // The world is flat: only the desktop window has children in it.
    if (parent == kDesktopWindow) {
      for (const auto& window : w.windows) handles.push_back(window.handle);
    } else if (w.find(parent) == nullptr) {
      // An unknown parent is reported ahead of a scripted failure. A known window other than the
      // desktop leaves the list empty and succeeds unless a failure is set.
      return std::unexpected(invalid_window());
    }
  }
  // Called without the lock: callbacks query the world.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    // With failure_after 2 and five windows, the callback sees positions 0 and 1 and the error
    // comes at 2. A callback that answers false before that point ends the run as a success.
    if (failure && i >= failure_after) return std::unexpected(Error{*failure});
    if (!callback(handles[i])) return {};
  }
  // Reached when failure_after is at least the number of windows, or there are none: the failure
  // still arrives, after the last callback.
  if (failure) return std::unexpected(Error{*failure});
  return {};
}

std::intptr_t get_window_long_ptr(Hwnd window, int index) {
  auto found = window_of(window);
  if (!found) return 0;
  if (index == kGwlStyle) {
    // The stored visible bit is masked out first, so `visible` alone decides it: style 0x50000000
    // on a hidden window reads as 0x40000000.
    return static_cast<std::intptr_t>(found->style & ~kWsVisible) |
           (found->visible ? kWsVisible : 0);
  }
  if (index == kGwlExStyle) return static_cast<std::intptr_t>(found->ex_style);
  return 0;
}

bool is_window(Hwnd window) { return window_of(window).has_value(); }

bool is_window_visible(Hwnd window) {
  auto found = window_of(window);
  return found && found->visible;
}

bool is_iconic(Hwnd window) {
  auto found = window_of(window);
  return found && found->minimized;
}

std::uint32_t get_window_thread_process_id(Hwnd window, std::uint32_t* thread_id) {
  auto found = window_of(window);
  // The output is written for an unknown window too, so the caller never keeps a stale thread id.
  if (thread_id != nullptr) *thread_id = found ? found->thread_id : 0;
  return found ? found->pid : 0;
}

// Like the other queries that return an Error, this checks for an unknown window first, then a
// scripted failure, and only then gives the stored value.
std::expected<Rect, Error> dwm_extended_frame_bounds(Hwnd window) {
  auto found = window_of(window);
  if (!found) return std::unexpected(invalid_window());
  if (found->frame_failure) return std::unexpected(Error{*found->frame_failure});
  return found->frame;
}

std::expected<std::uint32_t, Error> dwm_cloaked(Hwnd window) {
  auto found = window_of(window);
  if (!found) return std::unexpected(invalid_window());
  if (found->cloak_failure) return std::unexpected(Error{*found->cloak_failure});
  return found->cloaked ? 1u : 0u;
}

std::expected<Rect, Error> get_window_rect(Hwnd window) {
  auto found = window_of(window);
  if (!found) return std::unexpected(invalid_window());
  if (found->window_rect_failure) return std::unexpected(Error{*found->window_rect_failure});
  return found->window_rect.value_or(found->frame);
}

std::expected<Rect, Error> get_client_rect(Hwnd window) {
  auto found = window_of(window);
  if (!found) return std::unexpected(invalid_window());
  if (found->client_failure) return std::unexpected(Error{*found->client_failure});
  return found->client;
}

std::uint32_t get_dpi_for_window(Hwnd window) {
  auto found = window_of(window);
  return found ? found->dpi : 0;
}

Hwnd get_window_prev(Hwnd window) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto it = w.index.find(window);
  // Position 0 has nothing above it, and the check also keeps the subtraction below from wrapping.
  // An answer of 0 therefore means either topmost or unknown.
  if (it == w.index.end() || it->second == 0) return 0;
  return w.windows[it->second - 1].handle;
}

Hwnd get_foreground_window() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // The stored handle is checked on each read, not when set. Removing the foreground window makes
  // this 0, and inserting the same handle again brings it back.
  return w.find(w.foreground) != nullptr ? w.foreground : 0;
}

std::u16string get_class_name(Hwnd window, std::size_t capacity) {
  auto found = window_of(window);
  return found ? truncated(found->class_name, capacity) : std::u16string();
}

std::u16string get_window_text(Hwnd window, std::size_t capacity) {
  auto found = window_of(window);
  return found ? truncated(found->title, capacity) : std::u16string();
}

// Counts the full title without a terminator, so get_window_text needs a capacity of this plus 1
// to return it uncut.
std::size_t get_window_text_length(Hwnd window) {
  auto found = window_of(window);
  return found ? found->title.size() : 0;
}

std::expected<ProcessHandle, Error> open_process(std::uint32_t pid, std::uint32_t access) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto it = w.processes.find(pid);
  if (it == w.processes.end()) {
    return std::unexpected(Error{hresult_from_win32(kErrorInvalidParameter)});
  }
  // Either of the two rights is enough to select the full-open failure, even when the limited
  // right is requested along with it.
  const bool full = (access & (kProcessQueryInformation | kProcessVmRead)) != 0;
  const auto& failure = full ? it->second.full_open_failure : it->second.limited_open_failure;
  if (failure) return std::unexpected(Error{*failure});
  // The full query right includes the limited one.
  if ((access & kProcessQueryInformation) != 0) access |= kProcessQueryLimitedInformation;
  // Values run 0x804, 0x808, 0x80c and so on. No reset rewinds the counter, so a closed handle's
  // value is not given to a later one.
  const std::uintptr_t value = w.next_handle;
  w.next_handle += 4;
  w.handles[value] = pid;
  return ProcessHandle{pid, access, value};
}

std::expected<void, Error> close_handle(const ProcessHandle& process) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Erasing comes before the scripted failure, so a failing close still lowers the live count, and
  // a second close of the same handle is an invalid handle.
  if (w.handles.erase(process.value) == 0) {
    return std::unexpected(Error{hresult_from_win32(kErrorInvalidHandle)});
  }
  if (w.close_failure) return std::unexpected(Error{*w.close_failure});
  return {};
}

std::expected<std::u16string, Error> query_full_process_image_name(const ProcessHandle& process,
                                                                   std::size_t capacity) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto found = opened(w, process, kProcessQueryLimitedInformation);
  if (!found) return std::unexpected(found.error());
  const sim::Process& p = **found;
  if (p.query_failure) return std::unexpected(Error{*p.query_failure});
  // Equality fails as well because the terminator needs a unit: a 10-unit path needs capacity 11.
  // Unlike the module name, the path is never truncated.
  if (p.image_path.size() >= capacity) {
    return std::unexpected(Error{hresult_from_win32(kErrorInsufficientBuffer)});
  }
  return p.image_path;
}

}  // namespace torvex::platform::win32

namespace torvex::platform::psapi {

std::expected<std::u16string, win32::Error> get_module_base_name(
    const win32::ProcessHandle& process, std::size_t capacity) {
  auto& w = win32::world();
  std::lock_guard lock(w.mutex);
  // Both rights are required, so a handle opened with only the default limited right gets access
  // denied here.
  auto found = win32::opened(w, process, win32::kProcessQueryInformation | win32::kProcessVmRead);
  if (!found) return std::unexpected(found.error());
  const auto& name = (*found)->module_name;
  if (!name) {
    return std::unexpected(win32::Error{win32::hresult_from_win32(win32::kErrorPartialCopy)});
  }
  // GetModuleBaseNameW truncates to the buffer, keeping room for the NUL.
  return win32::truncated(*name, capacity);
}

}  // namespace torvex::platform::psapi

namespace torvex::platform::sim::win32 {

using platform::win32::world;

void set_windows(std::vector<Window> windows) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.windows = std::move(windows);
  w.reindex();
}

bool update_window(Hwnd handle, const std::function<void(Window&)>& change) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  auto it = w.index.find(handle);
  if (it == w.index.end()) return false;
  // The callback runs with the lock held, so it must not call the queries or controls of this
  // world. It may change the window's handle, which is why the index is rebuilt afterwards.
  change(w.windows[it->second]);
  w.reindex();
  return true;
}

void insert_window(Window window, std::size_t position) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // Removing the old entry first keeps the handle unique, and `position` then counts in the list
  // without it: putting A at 2 in A, B, C gives B, C, A. A position past the end means the bottom.
  std::erase_if(w.windows, [&](const Window& x) { return x.handle == window.handle; });
  position = std::min(position, w.windows.size());
  w.windows.insert(w.windows.begin() + static_cast<std::ptrdiff_t>(position), std::move(window));
  w.reindex();
}

void remove_window(Hwnd handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  std::erase_if(w.windows, [&](const Window& x) { return x.handle == handle; });
  w.reindex();
}

void set_foreground(Hwnd handle) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.foreground = handle;
}

void set_processes(std::vector<Process> processes) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.processes.clear();
  // Of several entries with the same pid the last one stays. Open handles are untouched and
  // resolve against the new processes by pid.
  for (auto& p : processes) w.processes[p.pid] = std::move(p);
}

void fail_close_handle(std::optional<Hresult> code) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.close_failure = code;
}

std::size_t live_process_handles() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  return w.handles.size();
}

void fail_enum_child_windows(std::optional<Hresult> code, std::size_t after) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  w.enum_failure = code;
  w.enum_failure_after = after;
}

void reset_windows() {
  {
    auto& w = world();
    std::lock_guard lock(w.mutex);
    w.enum_failure.reset();
    w.enum_failure_after = 0;
    w.close_failure.reset();
    w.windows.clear();
    w.index.clear();
    w.foreground = 0;
    // `handles` and `next_handle` are left alone, so handles opened earlier can still be closed
    // and still count as live.
    w.processes.clear();
  }
  // Called after the block has released the world's lock, so the monitor reset never runs with it
  // held.
  reset_monitor_queries();
}

}  // namespace torvex::platform::sim::win32
