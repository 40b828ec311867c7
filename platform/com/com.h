#pragma once
// COM apartment calls of Ole32 for the calling thread. A thread joins one
// apartment kind; each successful CoInitializeEx (S_OK or S_FALSE) must be
// matched by one CoUninitialize on the same thread. Failures are scripted
// through platform/com/sim.h.

#include <cstdint>
#include <expected>

#include "platform/win32/error.h"

namespace torvex::platform::com {

using win32::Error;
using win32::Hresult;

inline constexpr std::uint32_t kCoinitMultithreaded = 0x0;
inline constexpr std::uint32_t kCoinitApartmentThreaded = 0x2;
inline constexpr std::uint32_t kCoinitDisableOle1Dde = 0x4;

inline constexpr Hresult kSFalse = 1;

/// CoInitializeEx(nullptr, flags): S_OK for the thread's first, S_FALSE when
/// it is already in that apartment kind; RPC_E_CHANGED_MODE when it is in
/// the other kind (that failure needs no CoUninitialize).
std::expected<Hresult, Error> co_initialize_ex(std::uint32_t flags);

/// CoUninitialize: undoes one successful initialisation of this thread.
void co_uninitialize();

}  // namespace torvex::platform::com
