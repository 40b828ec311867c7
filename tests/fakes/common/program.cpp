// The fake programs' start: arguments, the port file, the signal wait.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

// Starts a fake server as a process of its own and tells its launcher the port through a file.
// Arguments are read first, then a leftover port file is removed, the stop signals are blocked,
// the server starts and the model is installed; the port is published last, so whoever reads it
// finds the model in place. The thread then sleeps in sigwait and takes things down in reverse.
std::pair<std::string, std::string> make_self_signed(const std::string& dir) {
  std::string cert = dir + "/fake-cert.pem";
  std::string key = dir + "/fake-key.pem";
  // An EC key: generated in milliseconds, unlike RSA.
  std::string command = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-keyout '{}' -out '{}' >/dev/null 2>&1",
      key, cert);
  int rc = std::system(command.c_str());
  if (rc != 0) throw std::runtime_error("openssl req failed");
  return {cert, key};
}

std::expected<void, std::string> write_port_file(const std::string& path, std::uint16_t port) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    // Flushing before the test brings a buffered write error to light while the old file is still
    // untouched; a failed open also lands here.
    if (!out.flush()) return std::unexpected("cannot write " + tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(fmt::format("cannot write {}: {}", path, ec.message()));
  }
  return {};
}

int run_fake_program(int argc, char** argv, std::string_view name,
                     const std::function<std::shared_ptr<void>(FakeServer&)>& setup) {
  std::string port_file;
  FakeOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Advances i past the value it takes: with --port-file at index 1 it returns argv[2], and the
    // loop goes on at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fmt::print(stderr, "{}: {} needs a value\n", name, arg);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port-file") {
      port_file = value();
    } else if (arg == "--tls-cert") {
      options.tls_cert = value();
    } else if (arg == "--tls-key") {
      options.tls_key = value();
    } else {
      fmt::print(stderr, "{}: unknown argument {}\n", name, arg);
      return 2;
    }
  }
  // A port file left by a killed run must not be read as this one's.
  std::error_code ec;
  if (!port_file.empty()) std::filesystem::remove(port_file, ec);

  // Blocked before the server's thread starts, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // An optional, because the server can be neither copied nor moved, yet must be built inside the
  // try and destroyed at a chosen point below.
  std::optional<FakeServer> server;
  try {
    server.emplace(options);
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}: {}\n", name, e.what());
    return 1;
  }
  std::shared_ptr<void> model = setup(*server);
  if (!port_file.empty()) {
    if (auto written = write_port_file(port_file, server->port()); !written) {
      fmt::print(stderr, "{}: {}\n", name, written.error());
      return 1;
    }
  }
  fmt::print(stderr, "{}: listening on {}\n", name, server->url());
  int sig = 0;
  sigwait(&signals, &sig);
  // Removed while the server still listens, so the file does not name a port that is already
  // closed.
  if (!port_file.empty()) std::filesystem::remove(port_file, ec);
  model.reset();
  server.reset();
  return 0;
}

}  // namespace torvex::fakes
