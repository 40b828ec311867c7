#pragma once
// The default title and source label of a saved clip, from the capture
// source of the running recording when there is one.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/records/results_recording.h"

namespace torvex::adapters::recording {

/// "Untitled <name> Clip" for a game source with a name, else "Untitled Clip".
std::string default_clip_title(const std::optional<records::BackendCaptureSource>& source);

/// The source's trimmed name; without one, "Gameplay" for a "wgc://" id, else
/// the id unchanged.
std::string clip_source_label(const std::optional<records::BackendCaptureSource>& source,
                              std::string_view source_id);

}  // namespace torvex::adapters::recording
