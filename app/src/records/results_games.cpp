/*
 * Sorts a game list in place by three keys, each consulted only when the one before it ties.
 */
#include "app/src/records/results_games.h"

#include <algorithm>
#include <string_view>

namespace torvex::records {
namespace {

// The cast makes bytes from 0x80 up sort after ASCII, even where char is signed.
unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Byte order after folding A-Z only; a prefix sorts first.
bool folded_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

}  // namespace

void sort_installed_games(std::vector<InstalledGame>& games) {
  std::stable_sort(games.begin(), games.end(), [](const InstalledGame& a, const InstalledGame& b) {
    // Asking both ways round finds a tie: "Doom" and "DOOM" are neither less, so the launcher
    // decides.
    if (folded_less(a.name, b.name)) return true;
    if (folded_less(b.name, a.name)) return false;
    if (a.launcher != b.launcher) return a.launcher < b.launcher;
    return a.install_path < b.install_path;
  });
}

}  // namespace torvex::records
