#pragma once
// Stand-in of the shell's windows and their webviews. Headless, a window is
// state only: shown, minimised, maximised, focus, place and size, and the
// webview's memory level. The desktop back-end also runs the page in a
// Chromium app window (`chromium --app=<url>`): destroy ends that process,
// a new build starts one at the requested place and size. Every operation
// can fail on demand through sim.h, and each is written to the shell trace.
// Thread-safe; the shell forwards window operations to the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/trace.h"

namespace torvex::platform::shell::window {

/// What a window is made from (the application context's description).
struct Description {
  std::string label;
  std::string title;
  std::string content;  // the embedded page, e.g. "index.html"
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
  std::uint32_t min_inner_width = 0;
  std::uint32_t min_inner_height = 0;
  bool decorations = true;
  bool shadow = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focused = true;
  bool drag_drop = true;
  std::uint8_t background[3] = {0, 0, 0};
};

/// Per-build additions: visibility and the webview's environment.
struct BuildOptions {
  bool visible = true;
  std::optional<std::filesystem::path> data_folder;  // none: the shell's default
  std::optional<std::string> browser_args;           // none: the shell's defaults
  // Where a recreated window goes (physical pixels).
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
};

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

using Result = std::expected<void, std::string>;

class Window {
 public:
  const std::string& label() const { return label_; }

  Result show();
  Result hide();
  Result unminimize();
  Result minimize();
  Result set_focus();
  Result maximize();
  Result unmaximize();
  std::expected<bool, std::string> is_minimized();
  std::expected<bool, std::string> is_visible();
  std::expected<bool, std::string> is_maximized();
  std::expected<Position, std::string> outer_position();
  std::expected<Size, std::string> inner_size();
  Result set_size(Size size);
  Result set_position(Position position);
  /// Sets the webview's memory target (true = low). Error: "interface
  /// unavailable" when the webview lacks it, or the scripted failure.
  Result set_memory_level(bool low);

  /// Snapshot for tests and the headless controls.
  struct State {
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    Position position;
    Size size;
    std::optional<bool> memory_low;  // none: never set
    BuildOptions options;
  };
  State state() const;

 private:
  friend class Host;
  Window(class Host& host, std::string label) : host_(host), label_(std::move(label)) {}
  Result op(const char* name, const std::function<void(State&)>& apply);
  template <typename T>
  std::expected<T, std::string> query(const char* name, const std::function<T(const State&)>& read);

  Host& host_;
  std::string label_;
  Description description_;
  mutable std::mutex mutex_;
  State state_;
  int browser_pid_ = -1;  // desktop back-end
};

/// A notification the shell showed (headless: recorded only).
struct Notification {
  std::string title;
  std::string body;
};

enum class Backend { Headless, Desktop };

/// All windows of the process.
class Host {
 public:
  Host(Backend backend, Trace* trace) : backend_(backend), trace_(trace) {}
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  /// Gives the page address each desktop browser start opens: asked once
  /// per start, so a one-time part in it is new each time.
  void set_content_url(std::function<std::string()> url);
  /// A fresh page address; empty before one is set.
  std::string content_url() const;

  /// Builds a window from `description`; the scripted creation error when set.
  std::expected<std::shared_ptr<Window>, std::string> build(const Description& description,
                                                            const BuildOptions& options);
  /// The window labelled `label`, or null.
  std::shared_ptr<Window> get(const std::string& label) const;
  /// Destroys the window; afterwards `get` gives null.
  Result destroy(const std::string& label);

  /// Shows a system notification; the scripted "notify" failure when set.
  Result notify(const std::string& title, const std::string& body);
  std::vector<Notification> notifications() const;

  Backend backend() const { return backend_; }

 private:
  friend class Window;
  void record(std::string_view op, std::string_view label,
              const std::vector<std::string>& args = {});

  Backend backend_;
  Trace* trace_;
  mutable std::mutex mutex_;
  std::function<std::string()> content_url_;
  std::map<std::string, std::shared_ptr<Window>> windows_;
  std::vector<Notification> notifications_;
};

}  // namespace torvex::platform::shell::window
