#pragma once
// One stem of 16 kHz mono samples to timed words: voiced spans found by
// their loudness, the recogniser run on each padded span, its tokens joined
// into words.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/src/records/results_captions.h"

namespace torvex::commands::transcribe {

inline constexpr std::size_t kFrameSamples = 320;

/// Samples [start, end).
struct VoicedSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const VoicedSpan&) const = default;
};

/// The padded, merged voiced spans of `samples`, in order.
std::vector<VoicedSpan> find_voiced_spans(std::span<const float> samples);

/// One recogniser token: its text (absent when it has none) and times in
/// centiseconds from the span's first sample.
struct TokenPiece {
  std::optional<std::string> text;
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

/// The words of one span's segments, times offset by `offset_ms`.
std::vector<records::WordStamp> assemble_span_words(
    const std::vector<std::vector<TokenPiece>>& segments, std::uint32_t offset_ms);

/// Recogniser threads for `processors` available to the process (absent
/// when unknown): 1 below 2, else one fewer, at most 8; unknown gives 4.
int recogniser_threads(std::optional<long> processors);
/// The processors this process may run on, when they can be counted.
std::optional<long> available_processors();

std::expected<std::vector<records::WordStamp>, std::string> transcribe_voiced_spans(
    const std::string& model_path, std::span<const float> samples, const std::atomic<bool>& cancel);

}  // namespace torvex::commands::transcribe
