/*
 * Records each sound request in the shell trace and in a list kept for the life of the process.
 * play_sound and the test controls share one SimState, whose mutex guards both the failure flag
 * and the list.
 */
#include "platform/sound/sound.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/shell/trace.h"
#include "platform/sound/sim.h"

namespace torvex::platform::sound {
namespace {

struct SimState {
  std::mutex mutex;
  bool failing = false;
  std::vector<sim::sound::PlayedSound> played;
};

SimState& sim_state() {
  static SimState s;
  return s;
}

shell::Trace& trace() {
  static shell::Trace t = shell::Trace::from_environment();
  return t;
}

}  // namespace

bool play_sound(const std::optional<std::string>& sound, std::uint32_t flags,
                const std::optional<std::string>& module) {
  // An absent sound or module is traced as empty text; only the list keeps absent and empty apart.
  // A call set to fail is recorded in both places before it returns false.
  trace().record("play-sound", sound.value_or(""),
                 {fmt::format("0x{:08x}", flags), module.value_or("")});
  auto& s = sim_state();
  std::lock_guard lock(s.mutex);
  s.played.push_back({sound, flags, module});
  return !s.failing;
}

}  // namespace torvex::platform::sound

namespace torvex::platform::sim::sound {

void fail(bool failing) {
  auto& s = platform::sound::sim_state();
  std::lock_guard lock(s.mutex);
  s.failing = failing;
}

std::vector<PlayedSound> played() {
  auto& s = platform::sound::sim_state();
  std::lock_guard lock(s.mutex);
  return s.played;
}

void reset() {
  auto& s = platform::sound::sim_state();
  std::lock_guard lock(s.mutex);
  s.failing = false;
  s.played.clear();
}

}  // namespace torvex::platform::sim::sound
