#pragma once
// The Media Foundation video encoder of a recording session: finds an H.264
// or HEVC encoder transform (the capture adapter's hardware first), feeds it
// one NV12 texture per frame, and writes every access unit as Annex-B into
// the segment sink together with its frame's capture time. Lives on the
// session's capture thread; every wait is bounded by 5 s on the injected
// clock, polled in 1 ms pauses of the injected sleeper.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/adapters/recording/native_encoder/mf_error.h"
#include "app/src/adapters/recording/native_encoder/mf_stream.h"
#include "app/src/adapters/recording/native_encoder/segment_sink.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "platform/clock/clock.h"
#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"
#include "platform/media_foundation/activate.h"
#include "platform/media_foundation/samples.h"
#include "platform/media_foundation/transform.h"

namespace torvex::adapters::recording::native_encoder {

/// The time source of the encoder's deadlines and its polling pauses.
struct MfTiming {
  std::shared_ptr<platform::clock::Clock> clock;
  std::shared_ptr<platform::clock::Sleeper> sleeper;
};

class MfHotEncoder {
 public:
  /// The first candidate that accepts the whole configuration, or a Runtime
  /// error listing every failure in order. `timing` defaults to the
  /// process clock and real sleeps.
  static std::expected<std::unique_ptr<MfHotEncoder>, MfHotEncoderError> create(
      std::shared_ptr<platform::media_foundation::DxgiDeviceManager> device_manager,
      const MfEncoderConfig& config, platform::dxgi::Luid adapter_luid, MfTiming timing = {});

  /// Encodes one NV12 texture of the encoder's size captured at
  /// `capture_time` (100-ns recorder ticks).
  std::expected<void, MfHotEncoderError> encode_frame(
      const std::shared_ptr<platform::d3d11::Texture2D>& texture, std::int64_t capture_time);

  /// Ends the segment: every accepted frame written or an error.
  std::expected<void, MfHotEncoderError> drain();
  /// MFT_MESSAGE_NOTIFY_END_OF_STREAM, when an encoder is finished.
  std::expected<void, MfHotEncoderError> notify_end_of_stream();

  /// mf_segment_codec_info with this encoder's label in front of the codec.
  SegmentCodecInfo segment_codec_info() const;

  void set_segment_sink(std::shared_ptr<SegmentSink> sink) { segment_sink_ = std::move(sink); }
  const std::shared_ptr<SegmentSink>& segment_sink() const { return segment_sink_; }
  /// The capture times of the access units of the open segment; emptied.
  std::vector<std::int64_t> take_segment_frame_times();
  const std::vector<std::int64_t>& segment_frame_times() const { return segment_frame_times_; }

  void request_keyframe() { keyframe_requested_ = true; }
  bool keyframe_requested() const { return keyframe_requested_; }
  std::uint64_t submitted_frames() const { return submitted_frames_; }
  std::uint64_t emitted_access_units() const { return emitted_access_units_; }
  std::size_t pending_frames() const { return pending_.size(); }
  /// The most entries `pending` ever held.
  std::size_t most_pending_frames() const { return most_pending_; }
  const std::string& label() const { return label_; }
  bool d3d11_input() const { return d3d11_input_; }
  bool output_provides_samples() const { return output_provides_samples_; }
  bool asynchronous() const { return event_generator_ != nullptr; }
  const std::optional<std::vector<std::uint8_t>>& parameter_sets() const { return parameter_sets_; }

  ~MfHotEncoder();

 private:
  struct Pending {
    std::int64_t sample_time = 0;
    std::int64_t capture_time = 0;
  };

  MfHotEncoder() = default;

  std::expected<bool, MfHotEncoderError> wait_for_event(platform::clock::SteadyTime deadline);
  std::expected<void, MfHotEncoderError> quiesce_events();
  std::expected<void, MfHotEncoderError> handle_event(
      const platform::media_foundation::MediaEvent& event);
  std::expected<void, MfHotEncoderError> submit_input(
      const std::shared_ptr<platform::media_foundation::Sample>& sample);
  std::expected<bool, MfHotEncoderError> process_output();
  std::expected<void, MfHotEncoderError> harvest_output();
  std::expected<void, MfHotEncoderError> collect_output();
  std::expected<std::shared_ptr<platform::media_foundation::Sample>, MfHotEncoderError>
  acquire_input_surface(const platform::d3d11::Texture2D& texture, std::int64_t sample_time);
  std::expected<std::shared_ptr<platform::media_foundation::Sample>, MfHotEncoderError>
  upload_system_memory_nv12(const platform::d3d11::Texture2D& texture, std::int64_t sample_time);
  void cache_parameter_sets(Bytes bytes);
  platform::clock::SteadyTime deadline() const;
  void pause() const;

  MfEncoderConfig config_;
  std::string label_;
  MfTiming timing_;
  std::shared_ptr<platform::media_foundation::Activate> activate_;
  std::shared_ptr<platform::media_foundation::Transform> transform_;
  std::shared_ptr<platform::media_foundation::CodecApi> codec_api_;
  std::shared_ptr<platform::media_foundation::MediaEventGenerator> event_generator_;
  std::shared_ptr<platform::media_foundation::VideoSampleAllocator> sample_allocator_;
  std::shared_ptr<platform::d3d11::Texture2D> staging_texture_;
  bool d3d11_input_ = false;
  bool output_provides_samples_ = false;
  std::uint32_t output_buffer_size_ = 0;
  std::uint32_t need_input_credits_ = 0;
  bool draining_ = false;
  bool drain_complete_ = false;
  bool keyframe_requested_ = false;
  std::uint64_t submitted_frames_ = 0;
  std::uint64_t emitted_access_units_ = 0;
  std::deque<Pending> pending_;
  std::size_t most_pending_ = 0;
  std::vector<std::int64_t> segment_frame_times_;
  std::optional<std::vector<std::uint8_t>> parameter_sets_;
  std::shared_ptr<SegmentSink> segment_sink_;
};

}  // namespace torvex::adapters::recording::native_encoder
