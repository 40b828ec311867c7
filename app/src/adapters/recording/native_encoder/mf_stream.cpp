/*
 * Computes what the encoder needs around its transform: labels, codec settings, timestamps and the
 * byte layout of its output. Settings that would overflow are capped, while a timestamp that would
 * overflow is an error. One function turns length-prefixed output into start-code form, and
 * another collects parameter sets with the same four-byte start code in front. The functions share
 * no state.
 */
#include "app/src/adapters/recording/native_encoder/mf_stream.h"

#include <limits>

#include <fmt/format.h>

#include "platform/media_foundation/guids.h"

namespace torvex::adapters::recording::native_encoder {

namespace guids = platform::media_foundation::guids;
using platform::media_foundation::CodecValue;

std::string_view mf_codec_name(records::VideoCodecPreference codec) {
  return codec == records::VideoCodecPreference::Hevc ? "HEVC/H.265" : "H.264";
}

// Drops the first and last character, the braces around the text form.
std::string clsid_text(const platform::win32::Guid& clsid) {
  std::string braced = clsid.to_string();
  return braced.substr(1, braced.size() - 2);
}

// Name and class id are used as far as they are known, with a fixed text when both are missing.
// Software candidates return early, so vendor and URL show up only for the other kinds.
std::string candidate_label(const MfCandidateClass& candidate_class,
                            const MfCandidateFacts& facts) {
  std::string base;
  if (facts.friendly_name && facts.clsid) {
    base = fmt::format("{} ({})", *facts.friendly_name, clsid_text(*facts.clsid));
  } else if (facts.clsid) {
    base = clsid_text(*facts.clsid);
  } else if (facts.friendly_name) {
    base = *facts.friendly_name;
  } else {
    base = "unnamed Media Foundation transform";
  }
  if (candidate_class.kind == MfCandidateClass::Kind::Software) {
    return base + " [software]";
  }
  std::string details;
  if (facts.vendor_id && facts.hardware_url) {
    // The vendor id is padded to four digits, so 0x2a shows as 0x002a.
    details = fmt::format("vendor 0x{:04x}; url {}", *facts.vendor_id, *facts.hardware_url);
  } else if (facts.vendor_id) {
    details = fmt::format("vendor 0x{:04x}", *facts.vendor_id);
  } else if (facts.hardware_url) {
    details = "url " + *facts.hardware_url;
  } else {
    details = "no vendor or hardware URL attribute";
  }
  return fmt::format("{} [{}; {}]", base, candidate_class_text(candidate_class), details);
}

std::vector<MfCodecSetting> mf_codec_settings(const MfEncoderConfig& config) {
  using Type = CodecValue::Type;
  // The peak is twice the mean: 8,000,000 gives 16,000,000. From 2,147,483,648 on, doubling would
  // wrap around 32 bits, so the largest value is used.
  const std::uint32_t max_bitrate = config.bitrate >= 2'147'483'648u
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : config.bitrate * 2;
  // One group of pictures per segment, so every segment can open with a
  // random-access point.
  const std::uint64_t gop =
      std::uint64_t{config.frame_rate} * std::max<std::uint32_t>(config.segment_seconds, 1);
  // 30 frames per second and 2-second segments give 60. The product is made in 64 bits so that it
  // can be capped instead of wrapping, and a frame rate of 0 still yields 1.
  const std::uint32_t gop_size = gop > std::numeric_limits<std::uint32_t>::max()
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : std::max<std::uint32_t>(static_cast<std::uint32_t>(gop), 1);
  return {
      {"CODECAPI_AVLowLatencyMode", guids::kAvLowLatencyMode, {Type::Bool, 1}},
      {"CODECAPI_AVEncCommonLowLatency", guids::kAvEncCommonLowLatency, {Type::Bool, 1}},
      {"CODECAPI_AVScenarioInfo", guids::kAvScenarioInfo, {Type::UInt32, 1}},
      {"CODECAPI_AVEncCommonRateControlMode",
       guids::kAvEncCommonRateControlMode,
       {Type::UInt32, 1}},
      {"CODECAPI_AVEncCommonMeanBitRate",
       guids::kAvEncCommonMeanBitRate,
       {Type::UInt32, config.bitrate}},
      {"CODECAPI_AVEncCommonMaxBitRate",
       guids::kAvEncCommonMaxBitRate,
       {Type::UInt32, max_bitrate}},
      {"CODECAPI_AVEncCommonQualityVsSpeed",
       guids::kAvEncCommonQualityVsSpeed,
       {Type::UInt32, 100}},
      {"CODECAPI_AVEncMPVDefaultBPictureCount",
       guids::kAvEncMpvDefaultBPictureCount,
       {Type::UInt32, 0}},
      {"CODECAPI_AVEncMPVGOPSize", guids::kAvEncMpvGopSize, {Type::UInt32, gop_size}},
  };
}

// The result is in 100-nanosecond units and the division drops the remainder: 60 frames per second
// gives 166,666.
std::int64_t mf_frame_duration(std::uint32_t frame_rate) {
  return 10'000'000 / std::max<std::int64_t>(frame_rate, 1);
}

std::expected<std::int64_t, MfHotEncoderError> mf_sample_time(std::uint64_t index,
                                                              std::uint32_t frame_rate) {
  const std::int64_t step = mf_frame_duration(frame_rate);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Dividing the limit by the index tests the product without computing it, and the zero check
  // keeps that division defined. Index 3 at 60 frames per second passes and gives 499,998.
  if (index > kMax || (index != 0 && static_cast<std::uint64_t>(step) > kMax / index)) {
    return std::unexpected(MfHotEncoderError::Runtime{"Media Foundation sample clock overflow"});
  }
  return static_cast<std::int64_t>(index) * step;
}

bool contains_start_code(Bytes bytes) {
  for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      return true;
    }
  }
  return false;
}

std::vector<std::uint8_t> to_annex_b(Bytes bytes) {
  // The length walk runs even when a start code seems present: a four-byte
  // length of 256 to 511 is 00 00 01 xx, which a start-code test alone would
  // take for Annex-B and so pass length-prefixed units on unconverted.
  std::vector<std::uint8_t> out;
  out.reserve(bytes.size() + 16);
  std::size_t at = 0;
  std::size_t units = 0;
  while (at + 4 <= bytes.size()) {
    const std::uint32_t length = (std::uint32_t{bytes[at]} << 24) |
                                 (std::uint32_t{bytes[at + 1]} << 16) |
                                 (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // Comparing with the bytes left after the prefix, instead of adding to the position, keeps a
    // huge length from overflowing. 00 00 00 02 AA BB passes with length 2 and becomes 00 00 00 01
    // AA BB; a zero length ends the walk.
    if (length == 0 || length > bytes.size() - at - 4) {
      break;
    }
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
               bytes.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
    ++units;
  }
  // Lengths that do not cover the sample exactly mean it was not
  // length-prefixed after all; guessing further could corrupt it.
  if (at != bytes.size() || units == 0) {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  return out;
}

std::vector<std::uint8_t> extract_parameter_sets(records::VideoCodecPreference codec, Bytes bytes) {
  const bool hevc = codec == records::VideoCodecPreference::Hevc;
  // The unit type sits in different header bits: H.264 byte 0x67 masks to 7, while HEVC byte 0x40
  // shifts down to 32. An HEVC header is two bytes long, so shorter units are turned down.
  auto is_parameter_set = [hevc](Bytes nal) {
    if (hevc) {
      if (nal.size() < 2) {
        return false;
      }
      const std::uint8_t type = (nal[0] >> 1) & 0x3F;
      return type >= 32 && type <= 34;
    }
    const std::uint8_t type = nal[0] & 0x1F;
    return type == 7 || type == 8;
  };
  std::vector<std::uint8_t> out;
  bool taking = false;
  for_each_nal_unit(bytes, [&](Bytes nal) {
    if (is_parameter_set(nal)) {
      taking = true;
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), nal.begin(), nal.end());
      return true;
    }
    // Units ahead of the first parameter set are passed over; once one is taken, the next unit of
    // another kind returns false to end the walk, so sets repeated later are left out.
    return !taking;
  });
  return out;
}

SegmentCodecInfo mf_segment_codec_info(records::VideoCodecPreference codec) {
  SegmentCodecInfo info;
  if (codec == records::VideoCodecPreference::Hevc) {
    info.encoder_label = "Media Foundation HEVC/H.265 hot D3D11 MFT";
    info.container_label = kHevcElementaryStream;
    info.file_extension = "h265";
  } else {
    info.encoder_label = "Media Foundation H.264 hot D3D11 MFT";
    info.container_label = kH264ElementaryStream;
    info.file_extension = "h264";
  }
  return info;
}

}  // namespace torvex::adapters::recording::native_encoder
