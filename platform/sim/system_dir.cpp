/*
 * Picks a folder from the environment and has it checked on every call; nothing is cached, so a
 * changed variable counts from the next call.
 */
#include "platform/sim/system_dir.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "platform/fs/folders.h"

namespace torvex::platform::sim {
namespace {

std::filesystem::path chosen_dir() {
  // An empty variable counts as unset.
  if (const char* named = std::getenv("TORVEX_SIM_SYSTEM_DIR"); named && *named) return named;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::filesystem::path(runtime) / "torvexd-sim-system";
  }
  const char* tmp = std::getenv("TMPDIR");
  // The user id keeps users apart in a temporary folder they may share.
  return std::filesystem::path(tmp && *tmp ? tmp : "/tmp") /
         fmt::format("torvexd-sim-system-{}", ::geteuid());
}

}  // namespace

std::expected<std::filesystem::path, std::string> system_dir() {
  auto dir = chosen_dir();
  if (auto ok = fs::ensure_private_folder(dir, "machine-state folder"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return dir;
}

}  // namespace torvex::platform::sim
