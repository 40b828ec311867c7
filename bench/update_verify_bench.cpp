// Verifying a 256 MiB update package against its prehashed minisign
// signature: the updater's check against the minisign program on the same
// files.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "app/src/updater/signature.h"
#include "bench/bench_report.h"

namespace {

namespace fs = std::filesystem;

// 268,435,456 bytes, a whole multiple of the 1 MiB block in main, so the write loop ends on
// exactly this size after 256 blocks.
constexpr std::size_t kPackageSize = 256u << 20;

fs::path g_dir;

// A file that cannot be opened gives an empty string rather than an error, so callers learn of it
// only through what they do with the text.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void verify_ours(benchmark::State& state) {
  // Key and signature are parsed once, before timing starts, so the loop measures verify_file
  // alone. The peer is a new process each time and reads both files again.
  auto key = torvex::updater::parse_public_key(read_all(g_dir / "key.pub"));
  auto sig = torvex::updater::parse_signature(read_all(g_dir / "package.minisig"));
  if (!key || !sig) return state.SkipWithError("the key or signature does not read");
  for (auto _ : state) {
    auto done = torvex::updater::verify_file(g_dir / "package", *sig, *key);
    if (!done) state.SkipWithError(done.error().c_str());
  }
}

void verify_peer(benchmark::State& state) {
  const std::string command = fmt::format(
      "minisign -V -q -p '{0}/key.pub' -x '{0}/package.minisig' -m '{0}/package'", g_dir.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("minisign -V failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / fmt::format("torvex-update-verify-bench-{}", ::getpid());
  fs::create_directories(g_dir);
  {
    std::vector<char> block(1 << 20);
    // The enclosing block closes and flushes this stream before minisign signs the file.
    std::ofstream out(g_dir / "package", std::ios::binary);
    for (std::size_t done = 0; done < kPackageSize; done += block.size()) {
      // Each byte comes from its position in the file: position 8 gives 8 * 131 = 1048, shifted
      // right by 3 to 131, and the cast keeps the low eight bits.
      for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((done + i) * 131 >> 3);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // -W makes a key without a password, so neither command stops to ask for one.
  const std::string make = fmt::format(
      "minisign -G -W -p '{0}/key.pub' -s '{0}/key.sec' >/dev/null && "
      "minisign -S -s '{0}/key.sec' -x '{0}/package.minisig' -m '{0}/package' >/dev/null",
      g_dir.string());
  // Stays 1 when key generation or signing fails, and the folder is still removed below.
  int rc = 1;
  if (std::system(make.c_str()) == 0) {
    rc = torvex::bench::run_pairs(argc, argv, [] {
      benchmark::RegisterBenchmark("update_verify/ours", verify_ours)->Iterations(3);
      benchmark::RegisterBenchmark("update_verify/peer", verify_peer)->Iterations(3);
    });
  }
  fs::remove_all(g_dir);
  return rc;
}
