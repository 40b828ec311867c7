#pragma once
// Simulation controls of the Media Foundation stand-in.

#include <cstdint>

#include "platform/win32/error.h"

namespace torvex::platform::sim::media_foundation {

using platform::win32::Hresult;

enum class Point : std::uint8_t {
  Startup,           // MFStartup
  CreateAttributes,  // MFCreateAttributes
  CreateMediaType,   // MFCreateMediaType
  CreateSinkWriter,  // MFCreateSinkWriterFromURL
};

void fail_at(Point point, Hresult code);
void clear(Point point);

/// MFStartup calls so far, failed ones included.
std::uint64_t startup_calls();
/// Starts not yet ended by MFShutdown.
std::int64_t active_starts();

/// No failures; counters back to 0 and no start active.
void reset();

}  // namespace torvex::platform::sim::media_foundation
