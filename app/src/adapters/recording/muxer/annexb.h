#pragma once
// Annex-B segments to MP4 samples: NAL units grouped into access units (one
// per picture) with their sync flag, and the codec's parameter sets.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/clip_selection.h"
#include "app/src/adapters/recording/muxer/bitstream.h"
#include "app/src/adapters/recording/muxer/hevc_sps.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

enum class VideoCodec : std::uint8_t { H264, Hevc };

/// One whole NAL unit (header included, no start code). It shares the bytes
/// it was found in (a segment's stream) instead of copying them.
struct NalUnit {
  SharedBytes store;
  std::size_t offset = 0;
  std::size_t size = 0;

  std::span<const std::uint8_t> bytes() const { return {store->data() + offset, size}; }
  static NalUnit copy_of(std::span<const std::uint8_t> bytes);
};

/// One future MP4 sample.
struct AccessUnit {
  std::vector<NalUnit> nal_units;
  /// Video timescale units; 1 until the clip's timing is applied.
  std::uint32_t duration = 1;
  bool is_sync = false;
};

struct ParsedH264Stream {
  std::vector<AccessUnit> access_units;
  NalUnit sps;
  NalUnit pps;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t timescale = 0;
};

struct ParsedHevcStream {
  std::vector<AccessUnit> access_units;
  NalUnit vps;
  /// Re-signalled as SDR colour when every segment asked for it.
  NalUnit sps;
  NalUnit pps;
  HevcProfileFacts profile;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t timescale = 0;
};

using ParsedStream = std::variant<ParsedH264Stream, ParsedHevcStream>;

/// Receives each access unit as soon as it is complete.
using AccessUnitSink = std::function<MuxResult<void>(AccessUnit&&)>;

/// Groups NAL units into access units across segment boundaries and keeps the
/// first parameter set of each kind. Parameter sets enter an access unit only
/// where a sync slice needs them.
class AccessUnitAssembler {
 public:
  /// `signal_sdr_color`: HEVC only, rewrite the first SPS to signal SDR colour.
  AccessUnitAssembler(VideoCodec codec, bool signal_sdr_color, AccessUnitSink sink);

  /// Feeds the NAL unit at `range` of `store`. Fails when the first HEVC SPS
  /// cannot be re-signalled, when a parameter set differs from the first one
  /// of its kind (one sample description cannot describe both), or with the
  /// sink's error.
  MuxResult<void> feed(const SharedBytes& store, NalRange range);
  /// Copies the units still held from the current input (the open picture and
  /// pending units), so the input's buffer can be reused.
  void detach();
  /// Closes the open access unit; NAL units still pending are dropped.
  MuxResult<void> finish();

  std::size_t access_unit_count() const { return count_; }
  /// The stored set for kind 0 (H.264 SPS / HEVC VPS), 1, 2.
  const std::optional<NalUnit>& parameter_set(std::size_t kind) const { return stored_[kind]; }

 private:
  std::optional<std::size_t> parameter_set_kind(unsigned type) const;
  bool starts_new_picture(std::span<const std::uint8_t> slice) const;
  MuxResult<void> close_access_unit();
  MuxResult<void> store_parameter_set(std::size_t kind, const NalUnit& nal);

  VideoCodec codec_;
  bool signal_sdr_color_;
  AccessUnitSink sink_;
  std::size_t count_ = 0;
  AccessUnit current_;
  bool open_ = false;
  std::vector<NalUnit> pending_;
  std::optional<NalUnit> stored_[3];
  // The first set of each kind as the stream had it, to detect a change.
  std::optional<NalUnit> first_seen_[3];
};

/// What a pass over the segments learns besides the access units.
struct StreamHeader {
  NalUnit vps;  // HEVC only
  NalUnit sps;
  NalUnit pps;
  HevcProfileFacts profile;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t access_units = 0;
};

/// Reads the selected segments one at a time, in order, and hands every
/// access unit to `sink`; memory stays near one segment when the sink keeps
/// nothing. The final checks are those of parse_annexb_stream.
/// `on_segment` is told each segment's bytes before they are assembled.
using SegmentBytesHook = std::function<void(const RingSegment&, const SharedBytes&)>;
MuxResult<StreamHeader> stream_access_units(VideoCodec codec, const ClipSelection& selection,
                                            const AccessUnitSink& sink,
                                            const SegmentBytesHook& on_segment = {});

/// Reads every selected segment in order and assembles the clip's access
/// units. Io when a segment cannot be read; InvalidH264/InvalidHevc for
/// missing parameter sets, a short SPS or no access unit.
MuxResult<ParsedStream> parse_annexb_stream(VideoCodec codec, const ClipSelection& selection);

}  // namespace torvex::adapters::recording::muxer
