#pragma once
// The apartment guard every capture thread holds while it uses WinRT: it
// keeps a multithreaded apartment alive for the process and has WinRT
// initialised on the holding thread. Acquired first on the thread, released
// last.

#include <optional>

#include "platform/winrt/apartment.h"

namespace torvex::capture {

class WinRtMtaGuard {
 public:
  /// CoIncrementMTAUsage, then RoInitialize (multithreaded). A failure ends
  /// the thread abnormally ("Failed to increment MTA usage" / "Failed to
  /// initialize WinRT"), the latter after giving the cookie back.
  static WinRtMtaGuard acquire();

  WinRtMtaGuard(WinRtMtaGuard&& other) noexcept;
  WinRtMtaGuard& operator=(WinRtMtaGuard&& other) noexcept;
  WinRtMtaGuard(const WinRtMtaGuard&) = delete;
  WinRtMtaGuard& operator=(const WinRtMtaGuard&) = delete;
  /// Releases a guard still held, so an unwinding thread balances too.
  ~WinRtMtaGuard();

  /// RoUninitialize, then CoDecrementMTAUsage (its failure is ignored).
  void release();

 private:
  explicit WinRtMtaGuard(platform::winrt::MtaUsageCookie cookie) : cookie_(cookie) {}
  std::optional<platform::winrt::MtaUsageCookie> cookie_;
};

}  // namespace torvex::capture
