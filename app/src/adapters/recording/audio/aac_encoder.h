#pragma once
// AAC tracks of a clip: 48 kHz stereo 16-bit PCM fed to the Media
// Foundation AAC encoder transform on a continuous timeline that starts at
// the first buffer's time, collected as raw access units. One encoder per
// save-time worker thread; created, fed and finished on that thread.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/src/adapters/recording/audio/aac_packet.h"
#include "app/src/adapters/recording/audio/pcm_encoder.h"
#include "platform/media_foundation/aac_encoder.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::audio {

struct AacEncoderError {
  enum class Kind : std::uint8_t { Windows, UnalignedPcm, OutputTooLarge };
  Kind kind = Kind::Windows;
  platform::win32::Error windows;
  /// "Windows Media Foundation error: ...", "AAC encoder received a
  /// non-frame-aligned PCM buffer", "AAC encoder output exceeded supported
  /// buffer size".
  std::string text() const;
};

class AacEncoder : public PcmEncoder {
 public:
  /// Initialises COM on this thread, starts Media Foundation once and
  /// begins streaming; logs and returns the failure.
  static std::expected<std::unique_ptr<AacEncoder>, AacEncoderError> create();
  /// Releases an unfinished transform and balances create's COM start.
  ~AacEncoder() override;
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  /// Fewer than 4 bytes: true, nothing fed. The time of the first buffer
  /// starts the timeline; later times are ignored.
  bool encode_pcm(std::span<const std::uint8_t> pcm, std::int64_t time) override;
  /// End of stream and drain: the packets still inside. Releases the
  /// transform whatever the outcome.
  std::expected<std::vector<AacPacket>, AacEncoderError> finish();

  std::vector<AacPacket>& packets() { return packets_; }
  /// The AudioSpecificConfig of the output type (empty after finish).
  const std::vector<std::uint8_t>& audio_specific_config() const { return asc_; }
  std::optional<std::int64_t> next_input_time() const { return next_input_time_; }

 private:
  explicit AacEncoder(std::shared_ptr<platform::media_foundation::AacEncoderTransform> transform);
  std::expected<std::vector<AacPacket>, AacEncoderError> harvest_output();
  void release();

  std::shared_ptr<platform::media_foundation::AacEncoderTransform> transform_;
  std::optional<std::int64_t> next_input_time_;
  std::vector<AacPacket> packets_;
  std::vector<std::uint8_t> asc_;
};

/// A closing segment's per-track encoder and what it has collected.
struct AacTrackState {
  std::unique_ptr<AacEncoder> encoder;
  std::vector<AacPacket> packets;
};
struct FinishedAacTrack {
  std::string key;
  std::vector<AacPacket> packets;
};

/// Finishes every encoder in key order; the first failure ends the walk
/// and drops the rest unfinished.
std::expected<std::vector<FinishedAacTrack>, AacEncoderError> encode_aac_track(
    std::map<std::string, AacTrackState> tracks);

}  // namespace torvex::adapters::recording::audio
