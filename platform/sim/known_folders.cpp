/*
 * Holds three failure flags and one failure code as separate atomics, so reset clears them one by
 * one and a reader may see some cleared before others.
 */
#include "platform/sim/known_folders.h"

#include <atomic>
#include <cstdint>

namespace torvex::platform::sim::known_folders {
namespace {

std::atomic<bool> g_roaming{false};
std::atomic<bool> g_local{false};
std::atomic<bool> g_temp{false};
std::atomic<std::int64_t> g_program_files{-1};

}  // namespace

void fail_roaming(bool fail) { g_roaming = fail; }
void fail_local(bool fail) { g_local = fail; }
void fail_temp(bool fail) { g_temp = fail; }

void reset() {
  g_roaming = false;
  g_local = false;
  g_temp = false;
  g_program_files = -1;
}

void fail_program_files(std::optional<win32::Hresult> code) {
  // Going through uint32_t avoids sign extension: 0x80070005 is stored as 2147942405, so no code
  // can be mistaken for the -1 that means no failure.
  g_program_files = code ? static_cast<std::int64_t>(static_cast<std::uint32_t>(*code)) : -1;
}

std::optional<win32::Hresult> program_files_failure() {
  const auto code = g_program_files.load();
  if (code < 0) return std::nullopt;
  return static_cast<win32::Hresult>(static_cast<std::uint32_t>(code));
}

bool roaming_fails() { return g_roaming; }
bool local_fails() { return g_local; }
bool temp_fails() { return g_temp; }

}  // namespace torvex::platform::sim::known_folders
