/*
 * Opens web addresses and folders through xdg-open, or, when headless, only keeps a list of what
 * was asked for. reveal_item and open_url branch on g_backend: the desktop way ends in
 * spawn_detached, the headless way in record, which works on one mutex-guarded SimState. The sim
 * functions at the end read and script that same state, so a test sets a failure, makes its calls,
 * reads the requests and then resets. check_web_address is a pure text check that starts and
 * records nothing.
 */
#include "platform/opener/opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/opener/sim.h"
#include "platform/shell/trace.h"

extern char** environ;

namespace torvex::platform::opener {
namespace {

std::atomic<Backend> g_backend{Backend::Headless};

// The mutex guards the three fields below it; take it before touching any of them.
struct SimState {
  std::mutex mutex;
  std::vector<sim::opener::Request> requests;
  std::optional<std::string> reveal_failure;
  std::optional<std::string> open_failure;
};

// Built on first use and shared by record and the sim functions, so both sides see the same
// requests and failures.
SimState& sim_state() {
  static SimState state;
  return state;
}

// Records a headless request, or gives its scripted failure.
std::expected<void, std::string> record(std::string kind, std::string target) {
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  // Any kind other than "reveal" takes the open failure. The text is copied out, not used up, so
  // calls keep failing until the script is cleared, and a failed request is not added to the list.
  const auto& failure = kind == "reveal" ? s.reveal_failure : s.open_failure;
  if (failure) return std::unexpected(*failure);
  s.requests.push_back({std::move(kind), std::move(target)});
  return {};
}

}  // namespace

void set_backend(Backend backend) { g_backend = backend; }

std::expected<void, std::string> spawn_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  // argv borrows the characters of program and args, which outlive the spawn call. The casts are
  // there because posix_spawnp takes char* entries, and the list must end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The program gets only the standard streams: no socket or file of ours.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so the message is built from rc and not from
  // errno.
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  // An exited child stays a zombie until someone waits for it. A detached thread does that, so the
  // caller returns at once; the loop repeats the wait when a signal interrupts it.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

std::expected<void, std::string> reveal_item(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return std::unexpected(ec.message());
  // Reached only once the path has been resolved, so a missing item gives an error here and leaves
  // no request.
  if (g_backend == Backend::Headless) return record("reveal", canonical.string());
  // xdg-open has no "select": open the folder that holds the item.
  const auto folder =
      std::filesystem::is_directory(canonical) ? canonical : canonical.parent_path();
  return spawn_detached("xdg-open", {folder.string()});
}

std::expected<void, std::string> check_web_address(std::string_view url) {
  auto refuse = [] { return std::unexpected(std::string("refusing to open a non-https address")); };
  // Spaces, controls and backslashes are refused outright: a browser reads
  // "\\" as "/", which would move where the host ends.
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return refuse();
  }
  auto starts_with_nocase = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != prefix[i]) return false;
    }
    return true;
  };
  auto authority_after = [&](std::size_t skip) {
    std::string_view rest = url.substr(skip);
    return rest.substr(0, rest.find_first_of("/?#"));
  };
  if (starts_with_nocase("https://")) {
    std::string_view authority = authority_after(8);
    // The host starts after the last "@". With no "@", rfind gives npos and adding 1 wraps to 0,
    // which keeps the whole authority.
    std::string_view host = authority.substr(authority.rfind('@') + 1);
    if (!host.empty() && host.front() != ':') return {};
    return refuse();
  }
  if (!starts_with_nocase("http://")) return refuse();
  // Plain http only to this machine: the whole authority is a loopback name
  // and an optional port, with no user part that could hide the real host.
  std::string_view authority = authority_after(7);
  std::string_view host = authority;
  // The last colon starts a port only if no "]" follows it. "[::1]:8080" splits into "[::1]" and
  // "8080", while "[::1]" stays whole because its last colon lies inside the brackets.
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // Five digits at most keep the sum below 100000, so it can't overflow; "70000" passes this
    // test and is refused by the range check after the loop.
    if (port.size() > 5) return refuse();
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return refuse();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return refuse();
    host = authority.substr(0, colon);
  }
  std::string lowered(host);
  for (auto& c : lowered) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]") return {};
  return refuse();
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (g_backend == Backend::Headless) {
    auto recorded = record("open", std::string(url));
    // Only a recorded request is traced and printed; a scripted failure goes back to the caller
    // silently. The trace object is made once, at the first such request, and then reused.
    if (recorded) {
      static shell::Trace trace = shell::Trace::from_environment();
      trace.record("open-url", url);
      // No browser to hand it to: the person at the terminal opens it (a
      // provider's sign-in page, a share link).
      std::fprintf(stderr, "torvex: open in a browser: %.*s\n", static_cast<int>(url.size()),
                   url.data());
    }
    return recorded;
  }
  return spawn_detached("xdg-open", {std::string(url)});
}

}  // namespace torvex::platform::opener

namespace torvex::platform::sim::opener {

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<Request> requests() {
  auto& s = platform::opener::sim_state();
  std::lock_guard lock(s.mutex);
  return s.requests;
}

void fail_reveal(std::optional<std::string> text) {
  auto& s = platform::opener::sim_state();
  std::lock_guard lock(s.mutex);
  s.reveal_failure = std::move(text);
}

void fail_open(std::optional<std::string> text) {
  auto& s = platform::opener::sim_state();
  std::lock_guard lock(s.mutex);
  s.open_failure = std::move(text);
}

// Also puts the back-end to headless, so a test that chose the desktop one doesn't pass that
// choice on to the next.
void reset() {
  auto& s = platform::opener::sim_state();
  std::lock_guard lock(s.mutex);
  s.requests.clear();
  s.reveal_failure.reset();
  s.open_failure.reset();
  platform::opener::set_backend(platform::opener::Backend::Headless);
}

}  // namespace torvex::platform::sim::opener
