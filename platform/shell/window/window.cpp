/*
 * Keeps each window as a state record behind its own mutex and, on the desktop back-end, runs a
 * Chromium process for it. Changes go through op, which traces, checks for a scripted failure and
 * then edits the state; reads go through query, which does not trace. Host owns the label map and
 * the source of page addresses. Locks are taken window first, then host, because show holds the
 * window's mutex while it asks the host for an address.
 */
#include "platform/shell/window/window.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/shell/window/sim.h"

extern char** environ;

namespace torvex::platform::shell::window {
namespace {

struct SimState {
  std::mutex mutex;
  std::map<std::string, std::string> failures;
  std::vector<std::string> build_failures;
  bool memory_interface_missing = false;
};

// One record for the whole process, with internal linkage, so the sim controls at the end must
// stay in this file to reach it.
SimState& sim_state() {
  static SimState s;
  return s;
}

std::optional<std::string> scripted_failure(const std::string& op) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  auto it = s.failures.find(op);
  if (it == s.failures.end()) return std::nullopt;
  return it->second;
}

// Starts the page in a Chromium app window; the pid, or the start error.
std::expected<int, std::string> start_browser(const std::string& url, const BuildOptions& options,
                                              const Description& d) {
  std::vector<std::string> args = {"chromium", "--app=" + url, "--no-first-run",
                                   "--no-default-browser-check"};
  if (options.data_folder) args.push_back("--user-data-dir=" + options.data_folder->string());
  if (options.browser_args) {
    std::string rest = *options.browser_args;
    std::size_t start = 0;
    // Splits at spaces and drops empty pieces; quotes have no special meaning. For "--a  --b" the
    // first piece ends at 3, the second space gives start 4 and end 4 and is skipped, and the last
    // piece runs from 5 to 8.
    while (start < rest.size()) {
      std::size_t end = rest.find(' ', start);
      if (end == std::string::npos) end = rest.size();
      if (end > start) args.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }
  const auto size = options.size.value_or(std::pair{d.inner_width, d.inner_height});
  args.push_back(fmt::format("--window-size={},{}", size.first, size.second));
  if (options.position) {
    args.push_back(
        fmt::format("--window-position={},{}", options.position->first, options.position->second));
  }
  std::vector<char*> argv;
  // These pointers lead into args, which must stay unchanged until the spawn call has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program gets only the standard streams: no socket or file of ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawnp(&pid, "chromium", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  return pid;
}

void stop_browser(int pid) {
  // kill treats zero and negative pids as process groups or as every process it may signal, so -1,
  // the mark for no browser, must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // An ended child stays a zombie until it is waited for. A detached thread does that, so the
  // caller does not block while Chromium shuts down; a wait interrupted by a signal is retried.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

// Traces first, so failed attempts appear in the trace too. A scripted failure returns before
// apply runs and leaves the state as it was. apply runs under mutex_, which is not recursive, so
// it must not call back into the window.
Result Window::op(const char* name, const std::function<void(State&)>& apply) {
  host_.record(name, label_);
  if (auto failure = scripted_failure(name)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  apply(state_);
  return {};
}

template <typename T>
std::expected<T, std::string> Window::query(const char* name,
                                            const std::function<T(const State&)>& read) {
  if (auto failure = scripted_failure(name)) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  return read(state_);
}

Result Window::show() {
  auto shown = op("show", [](State& s) { s.visible = true; });
  if (shown && host_.backend() == Backend::Desktop) {
    std::lock_guard lock(mutex_);
    // A negative pid means no browser is running, so a repeated show starts no second one. The
    // copied options keep the data folder and arguments of the build, but place and size come from
    // the current state, so a window moved while hidden reopens at its new place.
    if (browser_pid_ < 0) {
      BuildOptions at = state_.options;
      at.position = std::pair{state_.position.x, state_.position.y};
      at.size = std::pair{state_.size.width, state_.size.height};
      auto pid = start_browser(host_.content_url(), at, description_);
      if (!pid) return std::unexpected(pid.error());
      browser_pid_ = *pid;
    }
  }
  return shown;
}
Result Window::hide() {
  auto hidden = op("hide", [](State& s) {
    s.visible = false;
    s.focused = false;
  });
  if (hidden && host_.backend() == Backend::Desktop) {
    std::lock_guard lock(mutex_);
    // Going back to -1 lets the next show start a new process and keeps this pid from being
    // signalled twice.
    stop_browser(std::exchange(browser_pid_, -1));
  }
  return hidden;
}
Result Window::unminimize() {
  return op("unminimize", [](State& s) { s.minimized = false; });
}
Result Window::minimize() {
  return op("minimize", [](State& s) { s.minimized = true; });
}
Result Window::set_focus() {
  return op("set_focus", [](State& s) { s.focused = true; });
}
Result Window::maximize() {
  return op("maximize", [](State& s) { s.maximized = true; });
}
Result Window::unmaximize() {
  return op("unmaximize", [](State& s) { s.maximized = false; });
}
std::expected<bool, std::string> Window::is_minimized() {
  return query<bool>("is_minimized", [](const State& s) { return s.minimized; });
}
std::expected<bool, std::string> Window::is_visible() {
  return query<bool>("is_visible", [](const State& s) { return s.visible; });
}
std::expected<bool, std::string> Window::is_maximized() {
  return query<bool>("is_maximized", [](const State& s) { return s.maximized; });
}
std::expected<Position, std::string> Window::outer_position() {
  return query<Position>("outer_position", [](const State& s) { return s.position; });
}
std::expected<Size, std::string> Window::inner_size() {
  return query<Size>("inner_size", [](const State& s) { return s.size; });
}
Result Window::set_size(Size size) {
  return op("set_size", [size](State& s) { s.size = size; });
}
Result Window::set_position(Position position) {
  return op("set_position", [position](State& s) { s.position = position; });
}

// The missing interface is checked first, so that error leaves no trace line and wins over a
// scripted failure. The inner block must end before op runs, because scripted_failure locks the
// same sim mutex again.
Result Window::set_memory_level(bool low) {
  {
    auto& s = sim_state();
    std::lock_guard lock(s.mutex);
    if (s.memory_interface_missing) return std::unexpected(std::string("interface unavailable"));
  }
  return op("set_memory_level", [low](State& s) { s.memory_low = low; });
}

Window::State Window::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Host::~Host() {
  for (auto& [label, w] : windows_) stop_browser(w->browser_pid_);
}

std::string Host::content_url() const {
  std::function<std::string()> source;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the source runs after the host's mutex is released. build calls the source
    // with that mutex held, so a source must not call back into the host.
    source = content_url_;
  }
  return source ? source() : std::string();
}

void Host::set_content_url(std::function<std::string()> url) {
  std::vector<std::shared_ptr<Window>> waiting;
  {
    std::lock_guard lock(mutex_);
    content_url_ = std::move(url);
    // Collected under the lock but shown after it: show reaches content_url, which locks this same
    // mutex, so calling it here would deadlock.
    for (auto& [label, w] : windows_) waiting.push_back(w);
  }
  if (backend_ != Backend::Desktop) return;
  // Windows built before the page had an address open now.
  for (auto& w : waiting) {
    if (w->state().visible) (void)w->show();
  }
}

void Host::record(std::string_view op, std::string_view label,
                  const std::vector<std::string>& args) {
  if (trace_ != nullptr) trace_->record(op, label, args);
}

std::expected<std::shared_ptr<Window>, std::string> Host::build(const Description& d,
                                                                const BuildOptions& options) {
  std::vector<std::string> args = {options.visible ? "visible" : "hidden"};
  if (options.data_folder) args.push_back("data_folder=" + options.data_folder->string());
  if (options.browser_args) args.push_back("browser_args=" + *options.browser_args);
  record("build_window", d.label, args);
  {
    auto& s = sim_state();
    std::lock_guard lock(s.mutex);
    // Each attempt uses up one text, before the label is checked. With two texts queued, the third
    // build is the first that can succeed.
    if (!s.build_failures.empty()) {
      std::string text = s.build_failures.front();
      s.build_failures.erase(s.build_failures.begin());
      return std::unexpected(text);
    }
  }
  std::lock_guard lock(mutex_);
  if (windows_.count(d.label) != 0) {
    return std::unexpected(fmt::format("a window labelled `{}` already exists", d.label));
  }
  // The constructor is private and open to Host only as a friend, so std::make_shared cannot call
  // it. The fields below need no window lock because no other thread has the pointer yet.
  std::shared_ptr<Window> w(new Window(*this, d.label));
  w->state_.visible = options.visible;
  w->state_.focused = options.visible && d.focused;
  w->state_.size = {d.inner_width, d.inner_height};
  if (options.size) w->state_.size = {options.size->first, options.size->second};
  if (options.position) w->state_.position = {options.position->first, options.position->second};
  w->state_.options = options;
  w->description_ = d;
  // Runs before the window is registered, so a failed start leaves no entry and the label can be
  // tried again. Without an address source the window is still built, and set_content_url opens it
  // later. content_url() would lock mutex_ a second time, hence the direct call.
  if (backend_ == Backend::Desktop && options.visible && content_url_) {
    auto pid = start_browser(content_url_(), options, d);
    if (!pid) return std::unexpected(pid.error());
    w->browser_pid_ = *pid;
  }
  windows_[d.label] = w;
  return w;
}

std::shared_ptr<Window> Host::get(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result Host::destroy(const std::string& label) {
  record("destroy_window", label);
  if (auto failure = scripted_failure("destroy")) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(std::string("window not found"));
  stop_browser(it->second->browser_pid_);
  // Drops only the host's reference; a caller still holding the pointer keeps a live object that
  // get no longer finds.
  windows_.erase(it);
  return {};
}

Result Host::notify(const std::string& title, const std::string& body) {
  // The title takes the label's place in the trace line, and the body is its one argument.
  record("notify", title, {body});
  if (auto failure = scripted_failure("notify")) return std::unexpected(*failure);
  std::lock_guard lock(mutex_);
  notifications_.push_back({title, body});
  return {};
}

std::vector<Notification> Host::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

}  // namespace torvex::platform::shell::window

namespace torvex::platform::sim::window {

// A second text for the same operation replaces the first; clearing a name that was not set has no
// effect.
void fail(const std::string& op, std::optional<std::string> text) {
  auto& s = platform::shell::window::sim_state();
  std::lock_guard lock(s.mutex);
  if (text) {
    s.failures[op] = *text;
  } else {
    s.failures.erase(op);
  }
}

void fail_builds(std::vector<std::string> texts) {
  auto& s = platform::shell::window::sim_state();
  std::lock_guard lock(s.mutex);
  s.build_failures = std::move(texts);
}

void set_memory_interface_missing(bool missing) {
  auto& s = platform::shell::window::sim_state();
  std::lock_guard lock(s.mutex);
  s.memory_interface_missing = missing;
}

void reset() {
  auto& s = platform::shell::window::sim_state();
  std::lock_guard lock(s.mutex);
  s.failures.clear();
  s.build_failures.clear();
  s.memory_interface_missing = false;
}

}  // namespace torvex::platform::sim::window
