#include "platform/sim/sim.h"

namespace torvex::platform::sim {

ScopedReset::ScopedReset(std::initializer_list<ResetFn> resets) : resets_(resets) { run(); }

ScopedReset::~ScopedReset() { run(); }

void ScopedReset::run() const {
  for (ResetFn reset : resets_) {
    reset();
  }
}

}  // namespace torvex::platform::sim
