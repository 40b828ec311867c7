// torvex-local-cloud: the cloud service of the run command's world on
// 127.0.0.1, keeping its accounts, clips, shares and uploaded bytes in a data
// folder across restarts, and serving the web site's pages at the same
// origin. Without the tests' controls.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/fakes/cloud_service/cloud_store.h"
#include "tests/fakes/common/fake_server.h"

namespace {

constexpr std::string_view kName = "torvex-local-cloud";
// JSON bodies and forms are small; only uploads stream, to files.
constexpr std::uint64_t kBodyLimit = 1 << 20;

int usage(std::string_view problem) {
  fmt::print(stderr, "{}: {}\nusage: {} --data DIR --port-file FILE [--port N]\n", kName, problem,
             kName);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvex::fakes;
  std::string data;
  std::string port_file;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{} needs a value", arg));
    std::string_view value = argv[++i];
    if (arg == "--data") {
      data = value;
    } else if (arg == "--port-file") {
      port_file = value;
    } else if (arg == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size()) {
        return usage(fmt::format("--port takes a number from 0 to 65535, not {}", value));
      }
    } else {
      return usage(fmt::format("unknown argument {}", arg));
    }
  }
  if (data.empty() || port_file.empty()) return usage("--data and --port-file are required");

  // A port file left by a killed run must not be read as this one's.
  std::error_code ec;
  std::filesystem::remove(port_file, ec);

  // Blocked before the server's thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto store = CloudStore::open(data);
  if (!store) {
    fmt::print(stderr, "{}: {}\n", kName, store.error());
    return 1;
  }
  std::optional<FakeServer> server;
  try {
    FakeOptions options;
    options.port = port;
    options.controls = false;
    options.body_limit = kBodyLimit;
    server.emplace(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", kName, e.what());
    return 1;
  }
  std::optional<CloudModel> model;
  model.emplace(*server, CloudModelOptions{std::move(*store), false});
  if (auto written = write_port_file(port_file, server->port()); !written) {
    fmt::print(stderr, "{}: {}\n", kName, written.error());
    return 1;
  }
  fmt::print(stderr, "{}: listening on {} with data in {}\n", kName, server->url(), data);
  int sig = 0;
  sigwait(&signals, &sig);
  std::filesystem::remove(port_file, ec);
  // The model saves its state as it goes; this is the last of it.
  model.reset();
  server.reset();
  return 0;
}
