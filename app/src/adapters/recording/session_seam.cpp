#include "app/src/adapters/recording/session_seam.h"

#include <string>

namespace torvex::adapters::recording {
namespace {

class CaptureNotBuilt final : public SessionLauncher {
 public:
  std::vector<records::BackendCaptureSource> list_sources() override { return {}; }
  RecordingResult<void> resolve_source(const records::RecordingSessionConfig&) override {
    return std::unexpected(RecordingError::unsupported(std::string(kCaptureNotBuiltText)));
  }
  RecordingResult<std::shared_ptr<RecordingSession>> start(
      const records::RecordingSessionConfig&) override {
    return std::unexpected(RecordingError::unsupported(std::string(kCaptureNotBuiltText)));
  }
};

}  // namespace

std::shared_ptr<SessionLauncher> production_session_launcher() {
  return std::make_shared<CaptureNotBuilt>();
}

}  // namespace torvex::adapters::recording
