#pragma once
// The media types the Media Foundation encoder negotiates and the colour
// contract both sides must keep: BT.709 primaries and matrix, sRGB transfer,
// limited range, the same colour the video processor writes.

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/src/adapters/recording/native_encoder/mf_error.h"
#include "app/src/adapters/recording/native_encoder/mf_stream.h"
#include "platform/media_foundation/transform.h"

namespace torvex::adapters::recording::native_encoder {

/// The common video attributes, in order; the first failure as a Windows error.
std::expected<void, MfHotEncoderError> mf_set_video_type_attributes(
    platform::media_foundation::MediaType& type, std::uint32_t width, std::uint32_t height,
    std::uint32_t frame_rate, const platform::win32::Guid& subtype);

/// Checks the four colour attributes of a negotiated type; `stage` is
/// "output" or "input".
std::expected<void, MfHotEncoderError> verify_color_attributes(
    const platform::media_foundation::MediaType& type, std::string_view stage);

/// Sets the output type of stream 0: the elementary-stream subtype first,
/// then the plain one, then reads it back and checks its colour.
std::expected<void, MfHotEncoderError> mf_set_output_type(
    platform::media_foundation::Transform& transform, const MfEncoderConfig& config);

/// Sets the NV12 input type of stream 0 and checks its colour.
std::expected<void, MfHotEncoderError> mf_set_input_type(
    platform::media_foundation::Transform& transform, const MfEncoderConfig& config);

}  // namespace torvex::adapters::recording::native_encoder
