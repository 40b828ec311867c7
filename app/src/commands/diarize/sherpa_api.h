#pragma once
// Our own declarations of the speaker diarization library's C interface:
// the configuration it is created with, the span record it answers, and the
// seven entry points the program resolves by name at run time. The library
// ships without a header: the configuration's layout is the one its
// creation reads, checked by a test at compile time.

#include <cstdint>

namespace torvex::commands::diarize::sherpa {

struct SegmentationModel {
  const char* model;
  float window_shift_ratio;  // 0: the library's default
};

struct SegmentationConfig {
  SegmentationModel pyannote;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct EmbeddingConfig {
  const char* model;
  std::int32_t num_threads;
  std::int32_t debug;
  const char* provider;
};

struct ClusteringConfig {
  std::int32_t num_clusters;
  float threshold;
};

// The layout the shipped library (1.13.8) reads, offsets in bytes:
// segmentation model 0, window shift ratio 8, threads 16, debug 20,
// provider 24; embedding model 32, threads 40, debug 44, provider 48;
// clusters 56, threshold 60; a switch 64 (0: off); minimum speech 68,
// minimum pause 72.

struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
  std::int32_t switch_off;  // a library switch this program never turns on
  float min_duration_on;
  float min_duration_off;
};

/// One span of the result: seconds, and the cluster the diarizer gave it.
struct Segment {
  float start;
  float end;
  std::int32_t speaker;
};

struct Diarizer;
struct Result;

using ProgressCallback = std::int32_t (*)(std::int32_t done, std::int32_t total, void* arg);

extern "C" {
using CreateDiarizer = const Diarizer* (*)(const DiarizationConfig* config);
using DestroyDiarizer = void (*)(const Diarizer* diarizer);
using ProcessWithCallback = const Result* (*)(const Diarizer* diarizer, const float* samples,
                                              std::int32_t n, ProgressCallback callback, void* arg);
using ResultNumSegments = std::int32_t (*)(const Result* result);
using ResultSortByStartTime = const Segment* (*)(const Result* result);
using DestroySegments = void (*)(const Segment* segments);
using DestroyResult = void (*)(const Result* result);
}

}  // namespace torvex::commands::diarize::sherpa
