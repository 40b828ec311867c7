/*
 * Starts the desktop binary against throwaway folders, waits for it to announce its bridge, and
 * collects its output and exit status. TempHome must exist first and outlive the Desktop, which
 * keeps a reference to it and writes its output file below the same root. Whether the child has
 * ended is learned in alive(), which reaps it and stores the status that wait() decodes; the
 * destructor and signal() check the same flag. run_capture is separate: it feeds one command
 * through pipes and returns what it printed.
 */
#include "tests/e2e/e2e_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include "core/src/json/text_reader.h"

namespace torvex::e2e {
namespace {

namespace fs = std::filesystem;

// Shared by homes and output files, so two of them in one process never get the same number; the
// pid in the home's name separates processes.
std::atomic<int> g_counter{0};

}  // namespace

// A file that can't be opened gives an empty string, which lets wait_for_bridge poll before the
// bridge file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempHome::TempHome() {
  root_ = fs::temp_directory_path() /
          ("torvex-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++));
  // An earlier process with the same pid may have left this folder behind.
  fs::remove_all(root_);
  for (const auto& p : {home(), config(), data(), runtime(), temp()}) fs::create_directories(p);
  fs::permissions(runtime(), fs::perms::owner_all);
}

TempHome::~TempHome() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Desktop::Desktop(const TempHome& home, std::map<std::string, std::string> env,
                 std::vector<std::string> args)
    : home_(home) {
  output_ = home.root() / ("output-" + std::to_string(g_counter++) + ".txt");
  std::map<std::string, std::string> vars = {
      {"HOME", home.home().string()},
      {"XDG_CONFIG_HOME", home.config().string()},
      {"XDG_DATA_HOME", home.data().string()},
      {"XDG_RUNTIME_DIR", home.runtime().string()},
      // Programs of other tests clear their leftovers in their own temporary folder.
      {"TMPDIR", home.temp().string()},
      {"TORVEX_SIM_SYSTEM_DIR", (home.runtime() / "sim").string()},
      {"TORVEX_SHELL", "headless"},
      {"TORVEX_SHELL_TRACE", home.trace_file().string()},
      {"TORVEX_CRASH_REPORT_ENDPOINT", ""},
      {"TORVEX_BRIDGE_PORT", ""},
      {"APPDATA", ""},
      {"LOCALAPPDATA", ""},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"TORVEX_SIM_SHELL_FAIL", ""},
      {"TORVEX_SIM_WORLD", ""},
      {"TORVEX_LOG", "info"},
      // Never the caller's bus or the real service: a dead bus (the store
      // fails at once) and a closed loopback port, unless a test names its own.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.runtime() / "no-bus").string()},
      {"TORVEXD_API_URL", "http://127.0.0.1:9"},
      {"TORVEX_STEAM_STORE_ORIGIN", "http://127.0.0.1:9"},
      {"TORVEX_DISCORD_API_ORIGIN", "http://127.0.0.1:9"},
      {"TORVEX_DISCORD_CDN_ORIGIN", "http://127.0.0.1:9"},
  };
  // The test's values replace the defaults above, and an empty one replaces them too, so it unsets
  // the variable below.
  for (auto& [k, v] : env) vars[k] = v;
  // The environment and arguments are made before fork: the child of a
  // threaded test may not allocate (a lock another thread held at fork
  // never frees in it).
  std::map<std::string, std::string> merged;
  for (char** e = ::environ; *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string_view::npos)
      merged[std::string(entry.substr(0, eq))] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : vars) {
    // The crash endpoint stays set when empty: empty turns reporting off.
    if (v.empty() && k != "TORVEX_CRASH_REPORT_ENDPOINT") {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> entries;
  for (auto& [k, v] : merged) entries.push_back(k + "=" + v);
  // Pointers are taken only once entries is complete, since a growing vector moves its strings and
  // would leave them dangling.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(TORVEX_DESKTOP_BIN)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = output_.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Stdout and stderr become copies of one descriptor and share its offset, so neither
    // overwrites the other.
    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(TORVEX_DESKTOP_BIN, argv.data(), envp.data());
    ::_exit(127);
  }
}

Desktop::~Desktop() {
  // A failed fork leaves pid_ at -1, and kill with -1 would signal every process it may reach. A
  // reaped pid may already belong to another process.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<BridgeInfo> Desktop::wait_for_bridge(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto text = read_file(home_.bridge_file());
    // A missing or half-written file doesn't parse and is simply read again on the next round.
    if (auto value = json::parse(text)) {
      BridgeInfo info;
      const auto* url = value->find("url");
      const auto* token = value->find("token");
      const auto* pid = value->find("pid");
      if (url && token && pid && url->kind() == json::Kind::String &&
          token->kind() == json::Kind::String && pid->kind() == json::Kind::Number) {
        info.url = url->as_string();
        info.token = token->as_string();
        info.pid = static_cast<long>(pid->as_number().u);
        auto colon = info.url.rfind(':');
        info.port = static_cast<std::uint16_t>(std::stoi(info.url.substr(colon + 1)));
        // A file left by an earlier run in the same home names another pid, so polling goes on.
        if (info.pid == pid_) return info;
      }
    }
    if (!alive()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool Desktop::alive() {
  if (reaped_) return false;
  int status = 0;
  // With WNOHANG, 0 means the child still runs. Once it is reaped its status can't be fetched
  // again, hence the copy in status_.
  if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
  reaped_ = true;
  status_ = status;
  return false;
}

std::optional<Ended> Desktop::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The child is checked before the deadline, so even a zero timeout reports one that has already
  // ended.
  while (alive()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Ended e;
  // Exit code 3 sets only code; death by SIGKILL sets only signal, to 9.
  if (WIFEXITED(status_)) e.code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) e.signal = WTERMSIG(status_);
  return e;
}

void Desktop::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::string Desktop::output() const { return read_file(output_); }

std::string run_capture(const std::vector<std::string>& argv, const std::string& input) {
  // Tests call this from several threads at once: the pipes are close-on-exec
  // so no other child holds this one's ends open, and the child only calls
  // what is safe after fork (a lock held by another thread at fork never
  // frees in the child).
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  // Writing needs its own thread: with large input and output, both pipes could fill and leave
  // parent and child each waiting for the other. Closing the write end afterwards gives the child
  // its end of input.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      auto n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The thread uses this function's locals by reference, so it must finish before they go away.
  writer.join();
  // The status is collected only to reap the child; a failing command still returns whatever it
  // printed.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

}  // namespace torvex::e2e
