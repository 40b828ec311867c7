/*
 * Runs MFStartup through a static object, built on first use, whose stored outcome both public
 * functions return.
 */
#include "app/src/adapters/recording/native_encoder/mf_startup.h"

#include "platform/media_foundation/media_foundation.h"

namespace torvex::adapters::recording::native_encoder {

namespace mf = platform::media_foundation;

std::expected<void, std::string> MfStartupOnce::get() {
  // Leaving call_once guarantees that the write to result_ is finished and visible, so the read
  // below needs no lock.
  std::call_once(once_, [this] {
    auto started = mf::mf_startup(mf::kMfVersion, mf::kMfStartupFull);
    if (!started) {
      result_ = std::unexpected(started.error().text());
    }
  });
  return result_;
}

namespace {

MfStartupOnce& process_start() {
  static MfStartupOnce start;
  return start;
}

}  // namespace

std::expected<void, std::string> mf_startup_once() { return process_start().get(); }

std::expected<void, std::string> mf_startup_once_recording() { return process_start().get(); }

}  // namespace torvex::adapters::recording::native_encoder
