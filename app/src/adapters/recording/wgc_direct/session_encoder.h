#pragma once
// The encoder state of the open segment and the one entry through which the
// frame handler hands it a captured frame. The encoder of a state comes up
// on the state's first frame: NVENC on the captured texture (scaled on the
// GPU only when the output size differs), or Media Foundation after a
// BGRA-to-NV12 conversion. The first NVENC session of a recording locks the
// recording to NVENC under the "native encoder session decision" lock, so
// the ring never mixes encoders. Lives on the capture thread, inside the
// frame handler.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"
#include "app/src/adapters/recording/native_encoder/segment_sink.h"
#include "app/src/adapters/recording/nvenc/nvenc_session.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/capture_frame.h"
#include "app/src/adapters/recording/wgc_direct/context.h"
#include "core/src/base/poison_lock.h"

namespace torvex::adapters::recording::wgc_direct {

inline constexpr std::string_view kDecisionLockPoisoned =
    "native encoder session decision lock poisoned";

/// What every segment writer is built with.
struct SegmentWriterSettings {
  /// The segment this state was installed for.
  std::filesystem::path segment_path;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t bitrate = 0;
  /// Whole seconds of the segment duration, at least 1.
  std::uint32_t segment_seconds = 1;
  /// 1 = disk, anything else memory.
  std::uint8_t storage_kind = 0;
  std::uint8_t codec = 0;

  /// The context's settings for the segment at `path`.
  static SegmentWriterSettings from_context(const CaptureHandlerContext& context,
                                            std::filesystem::path path);
};

/// The NVENC state: the session opens on the state's first frame.
struct NvencSegmentWriter {
  SegmentWriterSettings settings;
  /// The session's locked-to-NVENC flag, shared by every state.
  std::shared_ptr<base::PoisonLock<bool>> decision;
  std::optional<native_encoder::PreEncodeConverter> scaler;
  std::unique_ptr<nvenc::NvencSession> session;
};

/// The Media Foundation state: the encoder opens on the state's first frame.
struct MfSegmentWriter {
  SegmentWriterSettings settings;
  /// The clock and pauses of the encoder's bounded waits.
  native_encoder::MfTiming timing;
  std::optional<native_encoder::PreEncodeConverter> converter;
  std::unique_ptr<native_encoder::MfHotEncoder> encoder;
  bool conversion_logged = false;
};

/// Unset (std::monostate), NVENC or Media Foundation.
using SessionEncoder = std::variant<std::monostate, NvencSegmentWriter, MfSegmentWriter>;

/// An encoder failure; the frame handler shows only the text.
struct SessionEncoderError {
  std::string text;
  const std::string& display() const { return text; }
};

/// Encodes one frame with the state's encoder, bringing it up first when
/// the state has none. The state must not be unset.
std::expected<void, SessionEncoderError> encode_captured_frame(SessionEncoder& encoder,
                                                               const CaptureFrame& frame);

/// What an encoder hands over when its segment closes.
struct EncodedSegment {
  SegmentCodecInfo info;
  /// The bytes, when the segment was kept in memory.
  nvenc::SharedBytes memory;
  /// Capture times of the emitted frames in output order, when tracked.
  std::optional<std::vector<std::int64_t>> emitted_frame_times;
};

/// Ends the state's encoder and takes it out (the state becomes unset):
/// NVENC finish, or end of stream and drain for a Media Foundation encoder
/// that accepted frames and has no key-frame request pending. A state
/// without an encoder gives its codec info and nothing else.
std::expected<EncodedSegment, SessionEncoderError> finish_session_encoder_state(
    SessionEncoder& encoder);

/// Memory storage: cuts the open segment out of the running encoder, which
/// carries on with the next one. Nothing when there is nothing to cut.
std::expected<std::optional<EncodedSegment>, SessionEncoderError> cut_memory_segment(
    SessionEncoder& encoder);

/// Whether the state's encoder has produced output (NVENC: the session
/// exists; Media Foundation: the encoder emitted an access unit).
bool has_first_output(const SessionEncoder& encoder);

/// Frames the state's encoder holds without output yet (NVENC: pictures in
/// flight; Media Foundation: accepted frames not yet written).
std::uint32_t encoder_queue_depth(const SessionEncoder& encoder);

/// The encoder's own label for a Media Foundation state whose encoder
/// exists; nothing otherwise.
std::optional<std::string> media_foundation_label(const SessionEncoder& encoder);

}  // namespace torvex::adapters::recording::wgc_direct
