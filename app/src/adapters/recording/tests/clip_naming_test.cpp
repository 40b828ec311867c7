// Default clip titles and source labels.
#include <gtest/gtest.h>

#include "app/src/adapters/recording/clip_naming.h"

namespace torvex::adapters::recording {
namespace {

using records::BackendCaptureKind;
using records::BackendCaptureSource;

// The id stays the same whatever the kind, so the Monitor row below carries a window id. Its
// expected title and label follow from kind and name alone.
BackendCaptureSource source(BackendCaptureKind kind, std::string name) {
  BackendCaptureSource s;
  s.id = "wgc://window/0x1";
  s.kind = kind;
  s.name = std::move(name);
  return s;
}

TEST(ClipNaming, TitlesAndLabels) {
  struct Case {
    std::optional<BackendCaptureSource> source;
    std::string source_id;
    std::string title;
    std::string label;
  };
  const Case cases[] = {
      {source(BackendCaptureKind::Game, "  Hollow Peak \u3000"), "wgc://window/0x1",
       "Untitled Hollow Peak Clip", "Hollow Peak"},
      {source(BackendCaptureKind::Game, "   "), "wgc://window/0x1", "Untitled Clip", "Gameplay"},
      {source(BackendCaptureKind::Monitor, "Display 1"), "wgc://monitor/1", "Untitled Clip",
       "Display 1"},
      {source(BackendCaptureKind::Window, "Editor"), "wgc://window/0x2", "Untitled Clip", "Editor"},
      {std::nullopt, "wgc://monitor/1", "Untitled Clip", "Gameplay"},
      {std::nullopt, "synthetic://bars", "Untitled Clip", "synthetic://bars"},
      {std::nullopt, "", "Untitled Clip", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_clip_title(c.source), c.title) << c.source_id;
    EXPECT_EQ(clip_source_label(c.source, c.source_id), c.label) << c.source_id;
  }
}

}  // namespace
}  // namespace torvex::adapters::recording
