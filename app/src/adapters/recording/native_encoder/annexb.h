#pragma once
// The stream rules both encoders share: cutting an Annex-B byte stream into
// NAL units, recognising parameter sets, and checking that a segment can be
// decoded on its own. A segment failing the check never enters the ring, so
// every clip cut from the ring can start decoding at its first segment.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace torvex::adapters::recording::native_encoder {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::string_view kMissingParameterSets = "missing codec parameter sets";
inline constexpr std::string_view kFirstAccessUnitNotIdr = "first video access unit is not an IDR";

/// Calls `visit` with each NAL unit of `bytes` in order: start code removed,
/// trailing zero bytes dropped, empty units skipped. `visit` returns false to
/// stop. Bytes before the first start code and data under 3 bytes hold none.
void for_each_nal_unit(Bytes bytes, const std::function<bool(Bytes)>& visit);

/// The NAL units of `bytes`, as for_each_nal_unit gives them.
std::vector<Bytes> split_nal_units(Bytes bytes);

/// At least one SPS (type 7) and one PPS (type 8) anywhere.
bool h264_has_parameter_sets(Bytes bytes);
/// A VPS (32), an SPS (33) and a PPS (34) anywhere, counting only NAL units
/// of two bytes or more.
bool hevc_has_parameter_sets(Bytes bytes);

/// Success, kMissingParameterSets or kFirstAccessUnitNotIdr. Codec is the
/// `VideoCodecPreference` value: 0 and 1 are checked as H.264, 2 as HEVC;
/// any other codec always lacks parameter sets.
std::expected<void, std::string> check_segment_starts_with_idr(std::uint8_t codec, Bytes bytes);

/// The last H.264 parameter sets seen while encoding.
struct H264ParameterSets {
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;
  bool found = false;

  /// Keeps `nal` (a whole NAL unit) when it is an SPS or PPS.
  void collect(Bytes nal);
};

/// The last HEVC parameter sets seen while encoding.
struct HevcParameterSets {
  std::optional<std::vector<std::uint8_t>> vps;
  std::optional<std::vector<std::uint8_t>> sps;
  std::optional<std::vector<std::uint8_t>> pps;
  bool found = false;

  /// Keeps `nal` when it is a VPS, SPS or PPS of at least two bytes.
  void collect(Bytes nal);
};

}  // namespace torvex::adapters::recording::native_encoder
