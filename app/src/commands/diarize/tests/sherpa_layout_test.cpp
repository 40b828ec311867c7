// The diarizer's configuration as the shipped library's creation reads it
// (it ships no header). A field out of place hands the library a wrong
// pointer: the first run on real models crashes.

#include <cstddef>

#include "app/src/commands/diarize/sherpa_api.h"

namespace torvex::commands::diarize::sherpa {
namespace {

struct Offset {
  std::size_t ours;
  std::size_t library;
};

#define TORVEX_AT(field, at) \
  Offset { offsetof(DiarizationConfig, field), at }

constexpr Offset kOffsets[] = {
    TORVEX_AT(segmentation.pyannote.model, 0),
    TORVEX_AT(segmentation.pyannote.window_shift_ratio, 8),
    TORVEX_AT(segmentation.num_threads, 16),
    TORVEX_AT(segmentation.debug, 20),
    TORVEX_AT(segmentation.provider, 24),
    TORVEX_AT(embedding.model, 32),
    TORVEX_AT(embedding.num_threads, 40),
    TORVEX_AT(embedding.debug, 44),
    TORVEX_AT(embedding.provider, 48),
    TORVEX_AT(clustering.num_clusters, 56),
    TORVEX_AT(clustering.threshold, 60),
    TORVEX_AT(switch_off, 64),
    TORVEX_AT(min_duration_on, 68),
    TORVEX_AT(min_duration_off, 72),
};
#undef TORVEX_AT

constexpr bool all_in_place() {
  for (const Offset& o : kOffsets) {
    if (o.ours != o.library) return false;
  }
  return true;
}
static_assert(all_in_place(), "a diarizer setting is not where the library reads it");
static_assert(sizeof(DiarizationConfig) == 80 && alignof(DiarizationConfig) == 8);
static_assert(sizeof(Segment) == 12 && offsetof(Segment, end) == 4 &&
              offsetof(Segment, speaker) == 8);

}  // namespace
}  // namespace torvex::commands::diarize::sherpa
