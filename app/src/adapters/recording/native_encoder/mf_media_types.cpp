/*
 * Builds the compressed output type and the NV12 input type of a video encoder transform and
 * checks that the transform kept the required colour. One table of colour rules serves both
 * directions: the attribute setter writes its values into a type, and the verifier compares them
 * with the type the transform reports back after accepting it. The output side tries two subtypes
 * in turn, while the input side has a single attempt.
 */
#include "app/src/adapters/recording/native_encoder/mf_media_types.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/src/adapters/recording/native_encoder/mf_factories.h"
#include "platform/media_foundation/guids.h"

namespace torvex::adapters::recording::native_encoder {

namespace guids = platform::media_foundation::guids;
using platform::media_foundation::MediaType;
using platform::media_foundation::Transform;

namespace {

struct ColorRule {
  platform::win32::Guid key;
  std::uint32_t required;
  std::string_view name;
};

// The setter and the verifier both loop over this table, so a row added here is requested and
// enforced on input and output alike.
constexpr ColorRule kColorContract[] = {
    {guids::kMtVideoPrimaries, 2, "primaries"},
    {guids::kMtTransferFunction, 7, "transfer"},
    {guids::kMtYuvMatrix, 1, "YUV matrix"},
    {guids::kMtVideoNominalRange, 2, "nominal range"},
};

// Media Foundation keeps sizes and ratios as one 64-bit value with the first number in the upper
// half: 1920 x 1080 gives 0x0000078000000438. The widening must come before the shift, as shifting
// a 32-bit value by 32 is undefined.
std::uint64_t pack(std::uint32_t high, std::uint32_t low) {
  return (std::uint64_t{high} << 32) | low;
}

}  // namespace

std::expected<void, MfHotEncoderError> mf_set_video_type_attributes(
    MediaType& type, std::uint32_t width, std::uint32_t height, std::uint32_t frame_rate,
    const platform::win32::Guid& subtype) {
  // The stand-in's setters cannot fail; the real ones can, and each failure
  // would end here as a Windows error.
  type.set_guid(guids::kMtMajorType, guids::kMediaTypeVideo);
  type.set_guid(guids::kMtSubtype, subtype);
  type.set_uint64(guids::kMtFrameSize, pack(width, height));
  // A frame rate of 0 becomes 1/1, so the ratio is never zero.
  type.set_uint64(guids::kMtFrameRate, pack(std::max<std::uint32_t>(frame_rate, 1), 1));
  type.set_uint64(guids::kMtPixelAspectRatio, pack(1, 1));
  type.set_uint32(guids::kMtInterlaceMode, 2);
  for (const auto& rule : kColorContract) {
    type.set_uint32(rule.key, rule.required);
  }
  return {};
}

std::expected<void, MfHotEncoderError> verify_color_attributes(const MediaType& type,
                                                               std::string_view stage) {
  for (const auto& rule : kColorContract) {
    auto value = type.get_uint32(rule.key);
    // A missing attribute is a failure too, so a transform that drops a colour key is rejected
    // like one that changes it.
    if (!value) {
      return std::unexpected(mf_setup_error(
          fmt::format("GetUINT32 {} color attribute {}", stage, rule.name), value.error()));
    }
    if (*value != rule.required) {
      return std::unexpected(MfHotEncoderError::Runtime{
          fmt::format("Media Foundation {} type changed required {}: expected {}, got {}", stage,
                      rule.name, rule.required, *value)});
    }
  }
  return {};
}

std::expected<void, MfHotEncoderError> mf_set_output_type(Transform& transform,
                                                          const MfEncoderConfig& config) {
  const bool hevc = config.codec == records::VideoCodecPreference::Hevc;
  const platform::win32::Guid subtypes[] = {
      hevc ? guids::kFormatHevcEs : guids::kFormatH264Es,
      hevc ? guids::kFormatHevc : guids::kFormatH264,
  };
  // A pass that does not return stores its refusal here before going on, so the dereference after
  // the loop has a value: the error of the last subtype tried.
  std::optional<MfHotEncoderError> refused;
  for (const auto& subtype : subtypes) {
    auto type = mf_create_media_type();
    if (!type) {
      return std::unexpected(windows(type.error()));
    }
    if (auto set = mf_set_video_type_attributes(**type, config.width, config.height,
                                                config.frame_rate, subtype);
        !set) {
      return set;
    }
    (*type)->set_uint32(guids::kMtAvgBitrate, config.bitrate);
    (*type)->set_uint32(guids::kMtAllSamplesIndependent, 0);
    auto accepted = transform.set_output_type(0, **type, 0);
    if (!accepted) {
      refused =
          mf_setup_error("SetOutputType (BT.709 primaries/matrix, sRGB transfer, limited range)",
                         accepted.error());
      continue;
    }
    // Accepting a type does not prove that its colour was kept, so the negotiated type is read
    // back. A colour mismatch ends the search; only a refusal by SetOutputType leads to the second
    // subtype.
    auto current = transform.get_output_current_type(0);
    if (!current) {
      return std::unexpected(mf_setup_error(
          "GetOutputCurrentType after color-configured SetOutputType", current.error()));
    }
    return verify_color_attributes(**current, "output");
  }
  return std::unexpected(*refused);
}

std::expected<void, MfHotEncoderError> mf_set_input_type(Transform& transform,
                                                         const MfEncoderConfig& config) {
  auto type = mf_create_media_type();
  if (!type) {
    return std::unexpected(windows(type.error()));
  }
  if (auto set = mf_set_video_type_attributes(**type, config.width, config.height,
                                              config.frame_rate, guids::kFormatNv12);
      !set) {
    return set;
  }
  (*type)->set_uint32(guids::kMtFixedSizeSamples, 1);
  // There is no second subtype to fall back on here, so one refusal is final.
  if (auto accepted = transform.set_input_type(0, **type, 0); !accepted) {
    return std::unexpected(mf_setup_error(
        "SetInputType (BT.709 primaries/matrix, sRGB transfer, limited range)", accepted.error()));
  }
  auto current = transform.get_input_current_type(0);
  if (!current) {
    return std::unexpected(
        mf_setup_error("GetInputCurrentType after color-configured SetInputType", current.error()));
  }
  return verify_color_attributes(**current, "input");
}

}  // namespace torvex::adapters::recording::native_encoder
