#pragma once
// COM apartment and WinRT initialisation stand-ins. Linux has no apartments;
// the calls keep per-thread and process-wide counters so tests can check that
// every path balances what it started, and each can be told to fail.

#include <cstdint>
#include <expected>

#include "platform/win32/error.h"

namespace torvex::platform::winrt {

using win32::Error;

/// The cookie CoIncrementMTAUsage hands out.
struct MtaUsageCookie {
  std::uint64_t value = 0;
};

enum class RoInitType : std::uint32_t { SingleThreaded = 0, MultiThreaded = 1 };

/// CoIncrementMTAUsage: keeps a multithreaded apartment alive.
std::expected<MtaUsageCookie, Error> co_increment_mta_usage();
/// CoDecrementMTAUsage. An unknown cookie is E_INVALIDARG.
std::expected<void, Error> co_decrement_mta_usage(MtaUsageCookie cookie);
/// RoInitialize for the calling thread. Asking for the other apartment type
/// than the thread already has is RPC_E_CHANGED_MODE.
std::expected<void, Error> ro_initialize(RoInitType type);
/// RoUninitialize for the calling thread (ignored when not initialised, as
/// the real call is best effort).
void ro_uninitialize();

}  // namespace torvex::platform::winrt
