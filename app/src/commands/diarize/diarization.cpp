/*
 * Turns audio samples into time-ordered speaker spans in milliseconds. The library segments and
 * clusters the samples; its float seconds are then converted, empty spans dropped and talk time
 * summed per cluster. Clusters are ranked by that time, and the leading ones get labels from 0 up
 * while the rest become -1. Cancellation is polled between the stages, and library objects are
 * released on every way out.
 */
#include "app/src/commands/diarize/diarization.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/log/log.h"

namespace torvex::commands::diarize {

namespace {

constexpr std::string_view kDiarizationTarget = "torvex::diarize";
// Applies only without a speaker hint: a cluster with less total talk than this stays unknown.
constexpr std::uint64_t kUnhintedMinTalkMs = 2'000;
constexpr std::uint32_t kMaxSpeakers = 4;

// Clamps before converting, because casting NaN or an out-of-range double to an integer is
// undefined. So 1.5 gives 1500, -0.2 gives 0, and anything at or past the 32-bit maximum gives
// that maximum.
std::uint32_t seconds_to_ms(float seconds) {
  if (std::isnan(seconds)) return 0;
  double ms = std::round(std::max(static_cast<double>(seconds), 0.0) * 1000.0);
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return ms >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(ms);
}

// A null flag means the run cannot be cancelled.
bool is_cancelled(const caption_jobs::CancelFlag& cancel) { return cancel && cancel->load(); }

// The library's spans of one run, every object it made released here.
struct RunObjects {
  const DiarizerLibrary& library;
  const sherpa::Diarizer* diarizer = nullptr;
  // Runs on each return after creation, cancelled ones included. `library` is a reference, so it
  // must outlive this object.
  ~RunObjects() {
    if (diarizer != nullptr) library.destroy(diarizer);
  }
};

// A null result gives an empty list, so the run ends as a success without spans and not as an
// error.
std::vector<sherpa::Segment> process_all(const DiarizerLibrary& library,
                                         const sherpa::Diarizer* diarizer,
                                         const std::vector<float>& samples) {
  std::vector<sherpa::Segment> found;
  const sherpa::Result* result = library.process(
      diarizer, samples.data(), static_cast<std::int32_t>(samples.size()), nullptr, nullptr);
  if (result == nullptr) return found;
  std::int32_t count = library.num_segments(result);
  if (count > 0) {
    const sherpa::Segment* segments = library.sort_by_start(result);
    if (segments != nullptr) {
      // The segments belong to the library, so they are copied out before being destroyed.
      found.assign(segments, segments + count);
      library.destroy_segments(segments);
    }
  }
  library.destroy_result(result);
  return found;
}

}  // namespace

// The config keeps raw `c_str()` pointers. Both strings must stay alive and unchanged while it is
// in use, so temporaries must not be passed.
sherpa::DiarizationConfig diarization_settings(const std::string& segmentation_model,
                                               const std::string& embedding_model) {
  sherpa::DiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation_model.c_str();
  config.segmentation.num_threads = 1;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding_model.c_str();
  config.embedding.num_threads = 1;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  // No fixed cluster count is given, so the threshold decides how many clusters emerge. The
  // speaker hint is not used here; it only limits which clusters keep a label later.
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.85f;
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;
  return config;
}

records::SpeakerSegment segments_seconds_to_ms(const sherpa::Segment& segment) {
  return {seconds_to_ms(segment.start), seconds_to_ms(segment.end), segment.speaker};
}

std::vector<std::pair<std::int32_t, std::uint64_t>> collect_speaker_durations(
    const std::unordered_map<std::int32_t, std::uint64_t>& talk_ms) {
  std::vector<std::pair<std::int32_t, std::uint64_t>> ranking(talk_ms.begin(), talk_ms.end());
  std::sort(ranking.begin(), ranking.end(), [](const auto& a, const auto& b) {
    // Longest talk first, and the smaller cluster number on a tie, so the result does not depend
    // on the map's iteration order. Totals {1: 3000, 2: 5000, 0: 3000} rank as 2, 0, 1.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return ranking;
}

// With no hint, a ranking of (2, 5000), (0, 3000), (1, 800) maps cluster 2 to 0 and 0 to 1, and
// cluster 1 becomes -1. A hint of 3 keeps all of them, a hint of 7 is cut to four, and a hint of 0
// leaves every span at -1.
void relabel_speakers(std::vector<records::SpeakerSegment>& spans,
                      const std::vector<std::pair<std::int32_t, std::uint64_t>>& ranking,
                      std::optional<std::uint32_t> hint) {
  std::uint32_t limit = hint && *hint < kMaxSpeakers ? *hint : kMaxSpeakers;
  std::unordered_map<std::int32_t, std::int32_t> retained;
  for (const auto& [cluster, total] : ranking) {
    if (retained.size() >= limit) break;
    if (!hint && total < kUnhintedMinTalkMs) continue;
    retained.emplace(cluster, static_cast<std::int32_t>(retained.size()));
  }
  for (auto& span : spans) {
    auto found = retained.find(span.speaker);
    span.speaker = found == retained.end() ? -1 : found->second;
  }
}

std::expected<std::vector<records::SpeakerSegment>, std::string> diarize_speakers(
    const DiarizerLibrary* library, const std::filesystem::path& segmentation_model,
    const std::filesystem::path& embedding_model, std::vector<float> samples,
    std::optional<std::uint32_t> hint, const caption_jobs::CancelFlag& cancel) {
  auto cancelled = [] { return std::unexpected(std::string(caption_jobs::kCancelledText)); };
  if (is_cancelled(cancel)) return cancelled();
  if (library == nullptr) return std::unexpected(std::string(kInitFailedText));
  // Named locals, since the config points into their text until the library has been called.
  std::string segmentation = segmentation_model.string();
  std::string embedding = embedding_model.string();
  sherpa::DiarizationConfig config = diarization_settings(segmentation, embedding);
  // The library throws out of its C interface when the runtime under it
  // refuses a model file (an empty or broken one); that is a refusal too.
  const sherpa::Diarizer* created = nullptr;
  try {
    created = library->create(&config);
  } catch (...) {
    created = nullptr;
  }
  RunObjects run{*library, created};
  if (run.diarizer == nullptr) return std::unexpected(std::string(kInitFailedText));
  if (is_cancelled(cancel)) return cancelled();
  std::vector<sherpa::Segment> found = process_all(*library, run.diarizer, samples);
  // Swapping with an empty vector gives the sample memory back at once, which `clear()` would not
  // do.
  std::vector<float>().swap(samples);
  // The library cannot be interrupted: a cancel during processing is seen here.
  if (is_cancelled(cancel)) return cancelled();

  std::vector<records::SpeakerSegment> spans;
  spans.reserve(found.size());
  for (const auto& segment : found) {
    auto span = segments_seconds_to_ms(segment);
    // Rounding can empty a short span: 1.0001 to 1.0004 seconds becomes 1000 to 1000 and is
    // dropped. The check also keeps the unsigned subtraction below from wrapping.
    if (span.start_ms < span.end_ms) spans.push_back(span);
  }
  std::vector<sherpa::Segment>().swap(found);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.start_ms < b.start_ms; });
  std::unordered_map<std::int32_t, std::uint64_t> talk_ms;
  for (const auto& span : spans) {
    // Negative labels earn no talk time, so they are missing from the ranking and stay -1.
    // Overlapping spans each count in full.
    if (span.speaker >= 0) talk_ms[span.speaker] += span.end_ms - span.start_ms;
  }
  relabel_speakers(spans, collect_speaker_durations(talk_ms), hint);
  TORVEX_INFO(kDiarizationTarget, "diarization completed; uncertain speech remains unknown",
              log::display("segments", spans.size()),
              log::display("hint", hint ? std::to_string(*hint) : std::string("none")));
  return spans;
}

}  // namespace torvex::commands::diarize
