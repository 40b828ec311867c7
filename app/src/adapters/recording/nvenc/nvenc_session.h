#pragma once
// The recording's NVENC session: encodes the capture device's BGRA
// textures zero-copy (registered and mapped, never read back) into an
// H.264 or HEVC Annex-B stream, written to the segment file (disk storage)
// or to a memory buffer that the segment rotation cuts (memory storage).
// Owned by the session encoder's NVENC state; used from one thread at a
// time (the capture thread, or the housekeeping thread under the handler's
// lock).

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "app/src/adapters/recording/nvenc/nvenc_error.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "nvenc/session.h"
#include "platform/d3d11/d3d11.h"

namespace torvex::adapters::recording::nvenc {

struct NvencSessionSettings {
  std::filesystem::path segment_path;
  /// The input texture must have exactly this size.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// 0 counts as 1.
  std::uint32_t frame_rate = 0;
  std::uint32_t bitrate = 0;
  /// 0 counts as 1.
  std::uint32_t segment_seconds = 0;
  /// 1 = disk (segment file), anything else memory.
  std::uint8_t storage_kind = 0;
  /// `VideoCodecPreference`: 0 and 1 H.264, 2 HEVC, 3 AV1.
  std::uint8_t codec = 0;
  /// Pictures the encoder may hold before the session waits for the oldest
  /// one's bytes (each has a bitstream buffer of its own); 0 counts as 1.
  /// With 1 every frame's bytes are written before encode_frame returns.
  std::uint32_t pictures_in_flight = 1;
};

/// The live recording's depth: the capture thread goes on with the next
/// frame while the encoder works on the last two.
inline constexpr std::uint32_t kLivePicturesInFlight = 3;

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// A closed segment: its codec info and, in memory storage, its bytes.
struct NvencSegment {
  SegmentCodecInfo info;
  SharedBytes bytes;
};

class NvencSession {
 public:
  /// Loads the runtime, opens the sink (disk: creates or truncates the
  /// segment file; memory: reserves bitrate x seconds / 8 bytes), opens and
  /// initialises the encoder (P3, low latency, VBR, GOP of fps x seconds, no
  /// B-frames, BT.709 limited range with the sRGB transfer) and its
  /// bitstream buffer. On a failure after the file was created, the empty
  /// file stays.
  static std::expected<std::unique_ptr<NvencSession>, NvencEncoderError> open(
      const NvencSessionSettings& settings, platform::d3d11::Device& device);

  /// Encodes one texture of the session's size: an IDR with parameter sets
  /// at every GOP start and after a memory cut, else a P picture. The frame
  /// count advances only when all bytes reached the sink. With more than one
  /// picture in flight, the bytes of earlier pictures that are ready are
  /// written here (in submission order), and an error of one of them is
  /// this call's error.
  std::expected<void, NvencEncoderError> encode_frame(
      const std::shared_ptr<platform::d3d11::Texture2D>& texture);

  /// Waits for every picture in flight and writes its bytes, in order.
  std::expected<void, NvencEncoderError> flush();

  /// Ends the session: end of stream when a frame was encoded, then the
  /// codec info and (memory storage) the whole buffer, possibly empty. No
  /// start check here.
  static std::expected<NvencSegment, NvencEncoderError> finish(
      std::unique_ptr<NvencSession> session);

  ~NvencSession();
  NvencSession(const NvencSession&) = delete;
  NvencSession& operator=(const NvencSession&) = delete;

  /// Frames whose bytes reached the sink.
  std::uint64_t frame_count() const { return frame_count_; }
  /// Frames handed to the encoder.
  std::uint64_t submitted_count() const { return submitted_; }
  std::size_t pictures_in_flight() const { return in_flight_.size(); }
  std::size_t registered_inputs() const { return registered_.size(); }
  /// Bytes reserved for the open memory segment.
  std::size_t reserved_bytes() const { return buffer_.capacity(); }
  const NvencSessionSettings& settings() const { return settings_; }

 private:
  friend std::expected<std::optional<NvencSegment>, NvencEncoderError> nvenc_finish_ram_segment(
      NvencSession& session);

  struct Registered {
    std::shared_ptr<platform::d3d11::Texture2D> texture;
    void* handle = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pitch = 0;
  };

  struct InFlight {
    void* bitstream = nullptr;
    void* registration = nullptr;
    void* mapped = nullptr;
  };

  explicit NvencSession(const NvencSessionSettings& settings) : settings_(settings) {}
  std::size_t depth() const;
  /// The oldest picture's bytes into the sink. Not waiting, false while
  /// they are not ready.
  std::expected<bool, NvencEncoderError> collect_oldest(bool wait);
  /// Waits for pictures until `registration` is no longer mapped by one.
  std::expected<void, NvencEncoderError> collect_through(void* registration);
  std::expected<void, NvencEncoderError> initialize(platform::d3d11::Device& device);
  std::expected<Registered*, NvencEncoderError> registered_input(
      const std::shared_ptr<platform::d3d11::Texture2D>& texture);
  std::expected<void, NvencEncoderError> write(native_encoder::Bytes bytes);
  void collect_parameter_sets(native_encoder::Bytes bytes);
  void release();

  NvencSessionSettings settings_;
  int file_ = -1;
  std::vector<std::uint8_t> buffer_;
  native_encoder::H264ParameterSets h264_sets_;
  native_encoder::HevcParameterSets hevc_sets_;
  std::shared_ptr<::torvex::nvenc::NvencEncoder> encoder_;
  /// One per picture that may be in flight.
  std::vector<void*> bitstreams_;
  std::deque<InFlight> in_flight_;
  std::vector<Registered> registered_;
  std::uint64_t frame_count_ = 0;
  std::uint64_t submitted_ = 0;
  bool force_idr_ = false;
};

/// Memory storage: cuts the open segment out of the running session
/// (nothing for a file sink or an empty buffer). Parameter sets stored from
/// earlier pictures go in front when the bytes lack them; a result that
/// does not start with an IDR is refused and dropped. After a cut the next
/// frame is an IDR with parameter sets.
std::expected<std::optional<NvencSegment>, NvencEncoderError> nvenc_finish_ram_segment(
    NvencSession& session);

}  // namespace torvex::adapters::recording::nvenc
