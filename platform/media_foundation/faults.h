#pragma once
// The failure points shared by the units of the Media Foundation stand-in.

#include <expected>
#include <memory>
#include <optional>

#include "platform/media_foundation/sim.h"
#include "platform/win32/error.h"
#include "platform/win32/fault.h"

namespace torvex::platform::media_foundation {

win32::FaultTable<sim::media_foundation::Point>& faults();

/// The scripted outcome of an object-returning call at `point`, if any: the
/// HRESULT, or success without an object for code 0.
template <class T>
std::optional<std::expected<std::shared_ptr<T>, win32::Error>> scripted(
    sim::media_foundation::Point point) {
  if (auto code = faults().at(point)) {
    if (*code == 0) {
      return std::shared_ptr<T>();
    }
    return std::unexpected(win32::Error{*code});
  }
  return std::nullopt;
}

/// Back to the default encoder world (sim reset).
void reset_transform_world();
void reset_transform_counters();

}  // namespace torvex::platform::media_foundation
