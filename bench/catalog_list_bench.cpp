// The clip list on a 10,000-row catalog: `list` plus the `ClipRecord` JSON
// ("ours") against the sqlite3 tool's own JSON of the same query on the same
// file ("peer", process start included). Then starts torvex_desktop on that
// file and times `list_clips` over the bridge. Prints
// "bench catalog_list ratio=… ours=… peer=…" and
// "bench catalog_list_bridge median_ms=… max_ms=…".

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "bench/bench_data.h"
#include "bench/bench_report.h"
#include "core/src/json/codec.h"
#include "core/src/json/value.h"
#include "core/src/log/log.h"

namespace {

namespace fs = std::filesystem;
using torvex::adapters::library::Database;
using torvex::adapters::library::SqliteClipLibrary;
using torvex::bench::Lcg;

constexpr int kRows = 10'000;
constexpr const char* kColumns =
    "id, title, source_name, duration_seconds, size_bytes, width, height, fps, codec, container, "
    "created_at, updated_at, starred, tags, local_path, cloud_state, remote_clip_id, remote_key, "
    "share_url, share_expires_at, view_count, thumb_path, thumb_url, audio_track_labels";

fs::path g_root;
fs::path g_db;

std::string stamp(Lcg& rng) {
  auto t = torvex::json::TimeTuple::from_unix_nanos(
      static_cast<std::int64_t>(1'765'000'000 + rng.below(1u << 25)) * 1'000'000'000 +
      static_cast<std::int64_t>(rng.below(10'000'000)) * 100);
  return *torvex::adapters::library::timestamp_db_text(t);
}

// One transaction of bound inserts: the catalog's own upsert would sync each row.
void fill(const fs::path& db_path) {
  auto lib = SqliteClipLibrary::open(db_path);  // creates the schema
  if (!lib) std::abort();
  lib->reset();
  auto db = Database::open(db_path.string(), SQLITE_OPEN_READWRITE);
  if (!db || !db->exec("BEGIN")) std::abort();
  Lcg rng;
  for (int i = 0; i < kRows; ++i) {
    auto stmt =
        db->prepare(fmt::format("INSERT INTO clips ({}) VALUES (?1, ?2, 'Counter-Strike 2', "
                                "?3, ?4, 1920, 1080, 60, 'h264', 'mp4', ?5, ?6, ?7, ?8, ?9, "
                                "'synced', ?10, ?11, NULL, NULL, 0, ?12, NULL, "
                                "'[\"Game\",\"Microphone\"]')",
                                kColumns));
    if (!stmt) std::abort();
    const std::string id = torvex::bench::uuid_text(rng);
    (void)stmt->bind_text(1, id);
    (void)stmt->bind_text(2, fmt::format("Clip {} \"ace\"", i));
    (void)stmt->bind_int64(3, static_cast<std::int64_t>(5 + rng.below(120)));
    (void)stmt->bind_int64(4, static_cast<std::int64_t>(rng.next() << 4));
    (void)stmt->bind_text(5, stamp(rng));
    (void)stmt->bind_text(6, stamp(rng));
    (void)stmt->bind_int64(7, static_cast<std::int64_t>(rng.below(2)));
    (void)stmt->bind_text(8, i % 3 ? "[\"clutch\",\"ranked\"]" : "[]");
    (void)stmt->bind_text(9, fmt::format("/home/player/.local/share/Torvexd/clips/{}.mp4", id));
    (void)stmt->bind_text(10, torvex::bench::uuid_text(rng));
    (void)stmt->bind_text(11, fmt::format("clips/{}.mp4", id));
    (void)stmt->bind_text(12,
                          fmt::format("/home/player/.local/share/Torvexd/clips/thumbs/{}.jpg", id));
    if (!stmt->step()) std::abort();
  }
  if (!db->exec("COMMIT")) std::abort();
}

void BM_ours(benchmark::State& state) {
  auto lib = SqliteClipLibrary::open(g_db);
  if (!lib) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    auto clips = (*lib)->list();
    std::vector<torvex::records::ClipRecord> records;
    records.reserve(clips->size());
    for (const auto& c : *clips) records.push_back(torvex::records::to_clip_record(c));
    auto text = torvex::json::to_text(records);
    benchmark::DoNotOptimize(text);
  }
}

void BM_peer(benchmark::State& state) {
  const std::string command =
      fmt::format("sqlite3 -json '{}' \"SELECT {} FROM clips ORDER BY created_at DESC\"",
                  g_db.string(), kColumns);
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    benchmark::DoNotOptimize(out);
  }
}

// Starts the program on the same catalog and times list_clips over the bridge.
void bridge_latency(const char* argv0) {
  const fs::path desktop = fs::path(argv0).parent_path().parent_path() / "app" / "torvex_desktop";
  if (!fs::exists(desktop)) {
    std::printf("bench catalog_list_bridge skipped: %s not built\n", desktop.c_str());
    return;
  }
  const fs::path bridge = g_root / "data" / "app.torvexd.desktop" / "bridge.json";
  std::fflush(stdout);  // the child must not repeat what is buffered
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("HOME", (g_root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (g_root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (g_root / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (g_root / "run").c_str(), 1);
    ::setenv("TORVEX_SHELL", "headless", 1);
    ::unsetenv("APPDATA");
    ::unsetenv("LOCALAPPDATA");
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execl(desktop.c_str(), desktop.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string url, token;
  for (int i = 0; i < 400 && token.empty(); ++i) {
    std::ifstream in(bridge);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto v = torvex::json::parse(text); v) {
      const auto* pid = v->find("pid");
      const auto* u = v->find("url");
      const auto* t = v->find("token");
      if (pid && u && t && pid->as_number().u == static_cast<std::uint64_t>(child)) {
        url = u->as_string();
        token = t->as_string();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (token.empty()) {
    std::printf("bench catalog_list_bridge skipped: the program did not start\n");
  } else {
    CURL* curl = curl_easy_init();
    const std::string auth = "Authorization: Bearer " + token;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    const std::string target = url + "ipc/list_clips";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION,
        +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (curl_easy_perform(curl) != CURLE_OK) break;
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (!ms.empty()) {
      std::sort(ms.begin(), ms.end());
      std::printf("bench catalog_list_bridge median_ms=%.1f max_ms=%.1f rows=%d\n",
                  ms[ms.size() / 2], ms.back(), kRows);
    }
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/torvex-catalog-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  g_root = pattern;
  g_db = g_root / "config" / "app.torvexd.desktop" / "library.db";
  torvex::log::set_stderr_output(false);
  fill(g_db);
  const int rc = torvex::bench::run_pairs(argc, argv, [] {
    benchmark::RegisterBenchmark("catalog_list/ours", BM_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("catalog_list/peer", BM_peer)->Unit(benchmark::kMillisecond);
  });
  bridge_latency(argv[0]);
  fs::remove_all(g_root);
  return rc;
}
