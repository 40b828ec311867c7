// torvex-fake-discord-ipc --folder DIR [--index N] [--log FILE] [--mode MODE]:
// the Discord client's rich-presence socket for end-to-end tests; runs until
// SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fakes/discord_ipc/fake_discord_ipc.h"

int main(int argc, char** argv) {
  std::string folder;
  std::string log;
  int index = 0;
  torvex::fakes::IpcMode mode = torvex::fakes::IpcMode::normal;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--folder") {
      folder = argv[i + 1];
    } else if (key == "--index") {
      index = std::atoi(argv[i + 1]);
    } else if (key == "--log") {
      log = argv[i + 1];
    } else if (key != "--mode" || !torvex::fakes::parse_ipc_mode(argv[i + 1], mode)) {
      // Also reached when --mode has a value that parse_ipc_mode does not know.
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (folder.empty()) {
    std::fprintf(stderr, "--folder is required\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Blocked before the fake starts its thread, which inherits this mask. Otherwise a signal could
  // end the process by its default action instead of waking sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  torvex::fakes::FakeDiscordIpc fake(folder, index, log);
  fake.set_mode(mode);
  // Printed once the socket listens and the mode is set, and flushed because stdout may be a pipe,
  // so a waiting script can connect on reading it.
  std::printf("listening\n");
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  // Returning destroys the fake, which stops its thread and removes the socket file.
  return 0;
}
