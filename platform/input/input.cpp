/*
 * Keeps a simulated keyboard in one file of 256 bytes, indexed by virtual-key code, and turns
 * hotkey words into modifiers or key codes. The query reads the whole file at each call, while the
 * test control reads the table, changes one byte and swaps the file in by rename. No state stays
 * in the process, so the file is the only link between writer and readers.
 */
#include "platform/input/input.h"

#include <array>
#include <charconv>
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
  // Zeroed first, because a missing folder, a missing file or a short read leaves bytes untouched.
  Keys keys{};
  if (auto file = keyboard_file()) {
    std::ifstream in(*file, std::ios::binary);
    in.read(reinterpret_cast<char*>(keys.data()), keys.size());
  }
  return keys;
}

}  // namespace

std::optional<Modifier> modifier_word(std::string_view word) {
  if (word == "ctrl" || word == "control" || word == "commandorcontrol") return Modifier::Ctrl;
  if (word == "shift") return Modifier::Shift;
  if (word == "alt" || word == "option") return Modifier::Alt;
  if (word == "win" || word == "cmd" || word == "meta" || word == "super" || word == "command") {
    return Modifier::Win;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> character_key_code(std::string_view word) {
  if (word.size() == 1) {
    const char c = word[0];
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(0x41 + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(0x30 + (c - '0'));
    return std::nullopt;
  }
  if (word.empty() || word[0] != 'f') return std::nullopt;
  unsigned n = 0;
  auto [end, ec] = std::from_chars(word.data() + 1, word.data() + word.size(), n);
  // The end check refuses trailing text such as "f1x", and a failed parse or a number outside 1 to
  // 24 is refused too. A lone "f" never gets here: it was taken as a letter above.
  if (ec != std::errc{} || end != word.data() + word.size() || n < 1 || n > 24) {
    return std::nullopt;
  }
  // "f1" gives 0x6F + 1 = 0x70 and "f24" gives 0x6F + 24 = 0x87.
  return static_cast<std::uint16_t>(0x6F + n);
}

std::int16_t get_async_key_state(int vk) {
  // Keeps the table index in range; a code outside one byte reads as up.
  if (vk < 0 || vk > 0xFF) return 0;
  const Keys keys = read_keys();
  bool down = keys[static_cast<std::size_t>(vk)] != 0;
  // The generic modifier codes follow either side's key.
  if (vk >= kVkShift && vk <= kVkMenu) {
    // Left and right codes lie in pairs from 0xA0: for 0x11 this is 0xA0 + 2 * 1 = 0xA2, and the
    // next byte, 0xA3, is the other side.
    const auto left = static_cast<std::size_t>(kVkLShift + 2 * (vk - kVkShift));
    down = down || keys[left] != 0 || keys[left + 1] != 0;
  }
  // -32768 is the 16-bit pattern 0x8000, so a held key is also a negative result.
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
    // Loads the current table so other keys keep their state; with no file yet, the zeroed array
    // stands.
    std::ifstream in(file, std::ios::binary);
    in.read(keys.data(), keys.size());
  }
  keys[vk] = down ? 1 : 0;
  // Replaced whole, so a reader never sees half a table.
  const auto temp = *dir / "keyboard.tmp";
  {
    // The inner scope closes the stream, which flushes it before the rename below. The temporary
    // file sits in the same folder, so the rename stays on one file system.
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
