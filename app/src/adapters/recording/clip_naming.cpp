/*
 * Turns an optional capture source into display text; the name is trimmed before it is tested, so
 * one made only of whitespace counts as missing and gives way to the fallback text.
 */
#include "app/src/adapters/recording/clip_naming.h"

#include "core/src/base/text.h"

namespace torvex::adapters::recording {

std::string default_clip_title(const std::optional<records::BackendCaptureSource>& source) {
  if (source && source->kind == records::BackendCaptureKind::Game) {
    const std::string_view name = base::trim_whitespace(source->name);
    if (!name.empty()) return "Untitled " + std::string(name) + " Clip";
  }
  return "Untitled Clip";
}

std::string clip_source_label(const std::optional<records::BackendCaptureSource>& source,
                              std::string_view source_id) {
  if (source) {
    const std::string_view name = base::trim_whitespace(source->name);
    if (!name.empty()) return std::string(name);
  }
  // Reached without a source, and also when the source's name is blank.
  if (source_id.starts_with("wgc://")) return "Gameplay";
  return std::string(source_id);
}

}  // namespace torvex::adapters::recording
