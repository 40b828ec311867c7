#pragma once
// Simulation controls of the COM apartment stand-in (platform/com/com.h):
// scripted CoInitializeEx failures and the counters that show whether every
// initialisation was matched.

#include <cstdint>
#include <string>

#include "platform/win32/error.h"

namespace torvex::platform::sim::com {

using platform::win32::Hresult;

/// CoInitializeEx fails with `code` on every thread whose name (as the OS
/// keeps it: the first 15 bytes) is that of `thread_name`.
void fail_on_thread(std::string thread_name, Hresult code);
/// The next `count` calls of CoInitializeEx, on any thread, fail with `code`.
void fail_next(Hresult code, std::uint32_t count = 1);

/// Initialisations of the calling thread not yet undone.
std::int64_t depth();
/// Initialisations not yet undone by threads of this OS name, counting
/// threads that have ended (an unmatched one stays counted).
std::int64_t unmatched(const std::string& thread_name);
/// Over every thread.
std::int64_t unmatched_total();
/// CoUninitialize calls that had no initialisation to undo.
std::uint64_t stray_uninitializations();

/// No failures; the counters of every thread back to 0.
void reset();

}  // namespace torvex::platform::sim::com
