// The caption model's trust check and download on a 45 MB model: hashing
// against sha256sum, and the download from the loopback fake host against
// curl fetching the same address.

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/src/app/app_handle.h"
#include "app/src/commands/transcribe/model_download.h"
#include "app/src/commands/transcribe/model_files.h"
#include "bench/bench_report.h"
#include "platform/shell/managed_state.h"
#include "tests/fakes/common/fake_server.h"

namespace {

namespace fs = std::filesystem;
namespace transcribe = torvex::commands::transcribe;

// Before any benchmark runs, main writes one patterned body to disk, records its digest and serves
// the same bytes from a fake server. The four benchmark functions read that setup through the
// globals below, so each pair of ours and peer works on identical data. The globals must be set
// before run_pairs is called, and the folder may go only after it returns.
constexpr std::uint64_t kModelSize = 45'000'000;

fs::path g_dir;
std::string g_digest;
// Not owned: it points at the server on main's stack, so it is valid only until main returns.
torvex::fakes::FakeServer* g_server = nullptr;

void hash_ours(benchmark::State& state) {
  for (auto _ : state) {
    if (!transcribe::model_file_is_valid(g_dir / "model.bin", kModelSize, g_digest)) {
      state.SkipWithError("the model is not trusted");
    }
  }
}

void hash_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("sha256sum '{}' >/dev/null", (g_dir / "model.bin").string());
  for (auto _ : state) {
    // std::system goes through a shell, so the measured time includes starting the processes.
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}

void download_ours(benchmark::State& state) {
  torvex::platform::shell::ManagedState states;
  torvex::app::AppHandle app(states);
  // Every task gets its own detached thread. Nothing can join these, so the completion callback is
  // the only sign that a download has ended.
  app.set_spawners([](torvex::app::AppHandle::Task t) { std::thread(std::move(t)).detach(); },
                   [](torvex::app::AppHandle::Task t) { std::thread(std::move(t)).detach(); });
  for (auto _ : state) {
    // The callback captures these four by reference, so the iteration must not end before it has
    // run.
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool ok = false;
    transcribe::DownloadRequest request{g_server->url("/model.bin"),
                                        g_dir / "out" / "downloaded.bin",
                                        g_digest,
                                        kModelSize,
                                        "bench://progress",
                                        kModelSize,
                                        std::make_shared<std::atomic<bool>>(false)};
    transcribe::download_model_file(app, std::move(request),
                                    [&](std::expected<void, std::string> got) {
                                      std::lock_guard<std::mutex> lock(mutex);
                                      ok = got.has_value();
                                      done = true;
                                      // Notifying under the lock keeps the waiter from returning
                                      // and destroying done_cv while notify_all is still using it.
                                      done_cv.notify_all();
                                    });
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that finished before this wait began, as well as spurious
    // wakeups.
    done_cv.wait(lock, [&] { return done; });
    if (!ok) state.SkipWithError("the download failed");
  }
}

void download_peer(benchmark::State& state) {
  const std::string command = fmt::format(
      "curl -s -o '{}' '{}'", (g_dir / "out" / "curl.bin").string(), g_server->url("/model.bin"));
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / fmt::format("torvex-caption-model-bench-{}", ::getpid());
  fs::create_directories(g_dir / "out");
  torvex::fakes::Answer answer;
  answer.body.resize(kModelSize);
  torvex::fakes::pattern_fill(0, answer.body);
  {
    // The temporary stream closes at the end of this statement, so the file is fully flushed
    // before a benchmark reads it.
    std::ofstream(g_dir / "model.bin", std::ios::binary).write(answer.body.data(), kModelSize);
    transcribe::Sha256Hex hash;
    hash.update(answer.body.data(), answer.body.size());
    g_digest = hash.finish();
  }
  torvex::fakes::FakeServer server;
  server.script(torvex::fakes::Rule{"GET", "/model.bin", {answer}, true});
  g_server = &server;
  int rc = torvex::bench::run_pairs(argc, argv, [] {
    // A fixed count replaces the library's time-based choice: three passes over 45 MB hash 135 MB
    // per run.
    benchmark::RegisterBenchmark("caption_model_hash/ours", hash_ours)->Iterations(3);
    benchmark::RegisterBenchmark("caption_model_hash/peer", hash_peer)->Iterations(3);
    benchmark::RegisterBenchmark("caption_model_download/ours", download_ours)->Iterations(3);
    benchmark::RegisterBenchmark("caption_model_download/peer", download_peer)->Iterations(3);
  });
  fs::remove_all(g_dir);
  return rc;
}
