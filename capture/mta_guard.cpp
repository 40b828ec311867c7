/*
 * Ties two acquisitions, the MTA usage count and the thread's WinRT initialisation, to one
 * optional cookie: while it is set, both are still owed a release. Moving empties the source, so a
 * single guard pays them back.
 */
#include "capture/mta_guard.h"

#include <utility>

#include "capture/thread_end.h"

namespace torvex::capture {

namespace winrt = platform::winrt;

WinRtMtaGuard WinRtMtaGuard::acquire() {
  auto cookie = winrt::co_increment_mta_usage();
  if (!cookie) {
    end_thread_abnormally("Failed to increment MTA usage");
  }
  if (!winrt::ro_initialize(winrt::RoInitType::MultiThreaded)) {
    (void)winrt::co_decrement_mta_usage(*cookie);
    end_thread_abnormally("Failed to initialize WinRT");
  }
  return WinRtMtaGuard(*cookie);
}

WinRtMtaGuard::WinRtMtaGuard(WinRtMtaGuard&& other) noexcept
    : cookie_(std::exchange(other.cookie_, std::nullopt)) {}

WinRtMtaGuard& WinRtMtaGuard::operator=(WinRtMtaGuard&& other) noexcept {
  if (this != &other) {
    // Without this release, the assignment below would overwrite a held cookie and its usage count
    // would never be given back.
    release();
    cookie_ = std::exchange(other.cookie_, std::nullopt);
  }
  return *this;
}

WinRtMtaGuard::~WinRtMtaGuard() { release(); }

void WinRtMtaGuard::release() {
  if (!cookie_) {
    return;
  }
  // RoUninitialize acts on the calling thread, so a guard has to be released on the thread that
  // acquired it.
  winrt::ro_uninitialize();
  (void)winrt::co_decrement_mta_usage(*cookie_);
  cookie_.reset();
}

}  // namespace torvex::capture
