#include "platform/input/input.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/input/sim.h"
#include "platform/sim/system_dir.h"

namespace torvex::platform::input {
namespace {

using Keys = std::array<std::uint8_t, 256>;

std::optional<std::filesystem::path> keyboard_file() {
  auto dir = sim::system_dir();
  if (!dir) return std::nullopt;
  return *dir / "keyboard";
}

// A short or missing file leaves its missing bytes as keys up.
Keys read_keys() {
  Keys keys{};
  if (auto file = keyboard_file()) {
    std::ifstream in(*file, std::ios::binary);
    in.read(reinterpret_cast<char*>(keys.data()), keys.size());
  }
  return keys;
}

}  // namespace

std::int16_t get_async_key_state(int vk) {
  if (vk < 0 || vk > 0xFF) return 0;
  const Keys keys = read_keys();
  bool down = keys[static_cast<std::size_t>(vk)] != 0;
  // The generic modifier codes follow either side's key.
  if (vk >= kVkShift && vk <= kVkMenu) {
    const auto left = static_cast<std::size_t>(kVkLShift + 2 * (vk - kVkShift));
    down = down || keys[left] != 0 || keys[left + 1] != 0;
  }
  return down ? std::int16_t{-32768} : std::int16_t{0};
}

}  // namespace torvex::platform::input

namespace torvex::platform::sim::input {

std::expected<void, std::string> set_key(std::uint8_t vk, bool down) {
  auto dir = sim::system_dir();
  if (!dir) return std::unexpected(dir.error());
  const auto file = *dir / "keyboard";
  std::array<char, 256> keys{};
  {
    std::ifstream in(file, std::ios::binary);
    in.read(keys.data(), keys.size());
  }
  keys[vk] = down ? 1 : 0;
  // Replaced whole, so a reader never sees half a table.
  const auto temp = *dir / "keyboard.tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(keys.data(), keys.size());
    if (!out) return std::unexpected("cannot write " + temp.string());
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) return std::unexpected("cannot replace " + file.string() + ": " + ec.message());
  return {};
}

void reset() {
  if (auto dir = sim::system_dir()) {
    std::error_code ec;
    std::filesystem::remove(*dir / "keyboard", ec);
  }
}

}  // namespace torvex::platform::sim::input
