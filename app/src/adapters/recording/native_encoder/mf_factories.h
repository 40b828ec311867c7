#pragma once
// Thin wrappers of the Media Foundation factory functions that the encoder,
// the save-time AAC set-up and the share re-encoder call. A success that
// hands back no object is an error with code 0. Nothing is logged.

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/media_foundation/media_foundation.h"
#include "platform/win32/error.h"

namespace torvex::adapters::recording::native_encoder {

/// A new empty media type.
std::expected<std::shared_ptr<platform::media_foundation::MediaType>, platform::win32::Error>
mf_create_media_type();

/// A sink writer for `output_path` (an empty URL when none), with no byte
/// stream and the given attribute store.
std::expected<std::shared_ptr<platform::media_foundation::SinkWriter>, platform::win32::Error>
mf_create_sink_writer_from_url(std::optional<std::string_view> output_path,
                               std::shared_ptr<platform::media_foundation::Attributes> attributes);

}  // namespace torvex::adapters::recording::native_encoder
