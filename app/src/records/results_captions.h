#pragma once
// Command results of the caption jobs: transcribed words and speaker spans,
// in milliseconds from the start of the supplied audio.

#include <cstdint>
#include <string>
#include <tuple>

#include "core/src/json/record.h"

namespace torvex::records {

struct WordStamp {
  std::string text;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;

  bool operator==(const WordStamp&) const = default;
};

struct SpeakerSegment {
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  std::int32_t speaker = 0;

  bool operator==(const SpeakerSegment&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::WordStamp> {
  using R = records::WordStamp;
  static constexpr std::string_view name = "WordStamp";
  static constexpr auto fields = std::make_tuple(
      required("text", &R::text), required("startMs", &R::start_ms), required("endMs", &R::end_ms));
};

template <>
struct RecordDesc<records::SpeakerSegment> {
  using R = records::SpeakerSegment;
  static constexpr std::string_view name = "SpeakerSegment";
  static constexpr auto fields =
      std::make_tuple(required("startMs", &R::start_ms), required("endMs", &R::end_ms),
                      required("speaker", &R::speaker));
};

}  // namespace torvex::json
