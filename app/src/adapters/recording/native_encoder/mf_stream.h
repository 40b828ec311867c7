#pragma once
// Pure pieces of the Media Foundation encoder: candidate labels, the
// codec-API settings of a session, sample times, the Annex-B form of an
// output sample, parameter-set extraction and the segment codec info.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "app/src/adapters/recording/native_encoder/mf_error.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/records/enums.h"
#include "platform/media_foundation/transform.h"

namespace torvex::adapters::recording::native_encoder {

/// The settings handed to MfHotEncoder::create.
struct MfEncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t bitrate = 0;
  std::uint32_t segment_seconds = 0;
  records::VideoCodecPreference codec = records::VideoCodecPreference::H264;
};

/// "H.264" or "HEVC/H.265".
std::string_view mf_codec_name(records::VideoCodecPreference codec);

/// "8-4-4-4-12" upper-case hexadecimal digits, no braces.
std::string clsid_text(const platform::win32::Guid& clsid);

/// What an activation object says about itself.
struct MfCandidateFacts {
  std::optional<std::string> friendly_name;
  std::optional<platform::win32::Guid> clsid;
  std::optional<std::uint32_t> vendor_id;
  std::optional<std::string> hardware_url;
};

/// The label of a candidate as failures and logs show it.
std::string candidate_label(const MfCandidateClass& candidate_class, const MfCandidateFacts& facts);

/// One row of the codec-API settings table.
struct MfCodecSetting {
  std::string_view property_name;
  platform::win32::Guid property;
  platform::media_foundation::CodecValue value;
};

/// The rows applied to a transform with ICodecAPI, in order.
std::vector<MfCodecSetting> mf_codec_settings(const MfEncoderConfig& config);

/// 10,000,000 / max(frame_rate, 1).
std::int64_t mf_frame_duration(std::uint32_t frame_rate);
/// index x frame duration; "Media Foundation sample clock overflow" when it
/// does not fit a signed 64-bit value.
std::expected<std::int64_t, MfHotEncoderError> mf_sample_time(std::uint64_t index,
                                                              std::uint32_t frame_rate);

/// Whether 00 00 01 appears anywhere (which covers 00 00 00 01).
bool contains_start_code(Bytes bytes);

/// Output read as four-byte big-endian lengths: when they add up exactly,
/// the units with 00 00 00 01 in front; otherwise the bytes unchanged (an
/// Annex-B sample never adds up: its first "length" is 1 or 256..511 and
/// the next runs past the end).
std::vector<std::uint8_t> to_annex_b(Bytes bytes);

/// The first run of parameter sets (SPS/PPS, or VPS/SPS/PPS) in the bytes,
/// each with 00 00 00 01 in front; empty when there is none.
std::vector<std::uint8_t> extract_parameter_sets(records::VideoCodecPreference codec, Bytes bytes);

/// The codec info of Media Foundation segments.
SegmentCodecInfo mf_segment_codec_info(records::VideoCodecPreference codec);

}  // namespace torvex::adapters::recording::native_encoder
