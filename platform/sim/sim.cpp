/*
 * Runs reset functions at both ends of a scope, and plays a restart by deleting the listed files
 * inside one machine::update(), whose exclusive lock keeps other updates from changing the list
 * meanwhile.
 */
#include "platform/sim/sim.h"

#include <filesystem>
#include <system_error>

#include "platform/sim/machine_state.h"

namespace torvex::platform::sim {

ScopedReset::ScopedReset(std::initializer_list<ResetFn> resets) : resets_(resets) { run(); }

ScopedReset::~ScopedReset() { run(); }

void ScopedReset::run() const {
  for (ResetFn reset : resets_) {
    reset();
  }
}

std::expected<void, std::string> simulate_restart() {
  std::string failure;
  auto written = machine::update([&](machine::Json& state) {
    machine::Json::Array left;
    for (const auto& entry : state["pending_deletes"].items()) {
      const auto* path = entry.string();
      if (!path) continue;
      std::error_code ec;
      std::filesystem::remove(*path, ec);
      // A file already gone is no error. One that cannot be deleted stays listed, and only the
      // last such failure is reported.
      if (ec) {
        failure = *path + ": " + ec.message();
        left.push_back(entry);
      }
    }
    state["pending_deletes"] = machine::Json(std::move(left));
  });
  if (!written) return std::unexpected(written.error());
  if (!failure.empty()) return std::unexpected("could not delete " + failure);
  return {};
}

}  // namespace torvex::platform::sim
