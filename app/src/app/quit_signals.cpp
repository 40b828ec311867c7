#include "app/src/app/quit_signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "app/src/bridge/bridge_file.h"
#include "core/src/base/thread.h"

namespace torvex::app {
namespace {

int g_wake[2] = {-1, -1};
std::atomic<int> g_received{0};
std::atomic<bool> g_stopped{false};
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_quit_signal(int sig) {
  if (g_received.fetch_add(1) == 0) {
    int saved = errno;
    char byte = 1;
    (void)!::write(g_wake[1], &byte, 1);
    errno = saved;
    return;
  }
  bridge::BridgeFile::remove_from_signal_handler();
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_quit_signals(std::function<void()> quit) {
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return;
  // Detached: it waits for the one byte for the rest of the process, and
  // the process may end on the quit road it starts.
  std::thread([quit = std::move(quit)] {
    base::set_current_thread_name("quit-signals");
    char byte = 0;
    while (::read(g_wake[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (!g_stopped.load()) quit();
  }).detach();
  struct sigaction action{};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) ::sigaction(sig, &action, nullptr);
}

void stop_quit_signals() { g_stopped.store(true); }

}  // namespace torvex::app
