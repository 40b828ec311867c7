#pragma once
// The one start of Media Foundation per process. The recorder's encoder
// bring-up and the recording engine's save path both ask for it; the first
// caller runs MFStartup, everyone else gets that outcome. A failed start is
// never retried and there is no matching shutdown.

#include <expected>
#include <mutex>
#include <optional>
#include <string>

namespace torvex::adapters::recording::native_encoder {

/// One start and its stored outcome. Safe from any thread: racing callers
/// wait for the one that runs MFStartup.
class MfStartupOnce {
 public:
  /// Nothing, or the failure's Windows error text (no prefix).
  std::expected<void, std::string> get();

 private:
  std::once_flag once_;
  std::expected<void, std::string> result_;
};

/// The process-wide start, as the encoder bring-up sees it.
std::expected<void, std::string> mf_startup_once();

/// The same start for the recording engine's save path: the one outcome,
/// so a failed start is reported there too rather than surfacing later as a
/// puzzling transform failure.
std::expected<void, std::string> mf_startup_once_recording();

}  // namespace torvex::adapters::recording::native_encoder
