// A whole-file fetch through the bridge's /asset route (libcurl on loopback,
// as the web export reads its source) against a plain read of the same file
// from the page cache: "bench asset_fetch/<size> ratio=… ours=<ms> peer=<ms>",
// the medians of fetches and reads taken in turn.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/src/bridge/asset_scope.h"
#include "app/src/bridge/bridge.h"
#include "app/src/bridge/runtime.h"
#include "bench/bench_home.h"
#include "platform/clock/clock.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The first round is not counted, so 41 rounds leave 40 samples of each side and 7 leave 6.
struct Case {
  const char* label;
  std::uint64_t size;
  int rounds;
};

// Writes one 1 MiB block over and over, with the last write cut to what is left; 4 MiB takes four
// writes. A file that came out short fails the size check in read_ms.
void write_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  // The pattern repeats every 251 bytes: 0, 131, 11 (262 % 251), and so on.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) % 251);
  for (std::uint64_t left = size; left > 0;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// libcurl's write callback: it counts the body and drops it. Returning anything but size * n would
// make libcurl abort the transfer.
std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::uint64_t*>(total) += size * n;
  return size * n;
}

// One fetch on a kept-alive connection; negative when it failed or came short.
double fetch_ms(CURL* curl, std::uint64_t size) {
  std::uint64_t got = 0;
  // Set for each fetch, because the counter lives on this call's stack and the handle outlives it.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  auto start = std::chrono::steady_clock::now();
  // An HTTP error status still gives CURLE_OK here, so the size check is what turns down an error
  // reply.
  if (curl_easy_perform(curl) != CURLE_OK || got != size) return -1;
  return ms_since(start);
}

// What `cat file > /dev/null` does, without starting a program.
double read_ms(const fs::path& path, std::uint64_t size) {
  // Static, so that allocating and zeroing the buffer stays out of the timed part.
  static std::vector<char> buffer(1 << 20);
  auto start = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::uint64_t got = 0;
  // Ends at 0 (end of file) or -1 (error); the size check below tells them apart.
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) got += n;
  ::close(fd);
  return got == size ? ms_since(start) : -1;
}

// Takes a copy to sort, and needs at least one value. An even count gives the upper middle: index
// 20 of 40, index 3 of 6.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run(const fs::path& home) {
  const fs::path clips = home / "clips";
  fs::create_directories(clips);
  auto scope = std::make_shared<torvex::bridge::AssetScope>();
  scope->add_root(clips);
  torvex::bridge::Runtime runtime;
  torvex::bridge::BridgeOptions options;
  options.token = std::string(kToken);
  options.scope = scope;
  options.clock = std::make_shared<torvex::platform::clock::ManualClock>();
  options.csp = [](std::string_view) { return std::string(); };
  auto bridge = torvex::bridge::Bridge::start(runtime, std::move(options));
  if (!bridge) {
    std::printf("bench asset_fetch skipped: %s\n", bridge.error().c_str());
    return 1;
  }
  const std::vector<Case> cases = {{"4MiB", 4ull << 20, 41}, {"256MiB", 256ull << 20, 7}};
  int rc = 0;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, count_bytes);
  // Keeps a proxy set in the environment out of the loopback fetch.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (const auto& c : cases) {
    const fs::path file = clips / fmt::format("{}.mp4", c.label);
    write_file(file, c.size);
    std::string encoded;
    // Each byte is escaped, so "/" becomes %2F and no character can end the query value early. The
    // unsigned type keeps bytes above 127 from turning negative.
    for (unsigned char ch : file.string()) encoded += fmt::format("%{:02X}", ch);
    const std::string url = fmt::format("http://127.0.0.1:{}/asset?path={}&token={}",
                                        (*bridge)->port(), encoded, kToken);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    std::vector<double> ours, peer;
    // The first round of each only warms the connection and the page cache.
    for (int i = 0; i < c.rounds && rc == 0; ++i) {
      double o = fetch_ms(curl, c.size);
      double p = read_ms(file, c.size);
      if (o < 0 || p < 0) {
        std::printf("bench asset_fetch/%s failed: the fetch or read came short\n", c.label);
        rc = 1;
      } else if (i > 0) {
        ours.push_back(o);
        peer.push_back(p);
      }
    }
    // Comes before the failure check, so the file goes either way; the break then keeps median
    // from empty vectors.
    fs::remove(file);
    if (rc != 0) break;
    const double o = median(ours), p = median(peer);
    std::printf("bench asset_fetch/%s ratio=%.2f ours=%.2f peer=%.2f\n", c.label, o / p, o, p);
    std::fflush(stdout);
  }
  curl_easy_cleanup(curl);
  (*bridge)->stop();
  // The bridge was started on this runtime, so it is stopped first.
  runtime.stop();
  return rc;
}

}  // namespace

int main() { return torvex::bench::in_temporary_home("torvex-asset-bench", run); }
