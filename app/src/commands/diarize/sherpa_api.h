#pragma once
// Our own declarations of the speaker diarization library's C interface:
// the configuration it is created with, the span record it answers, and the
// seven entry points the program resolves by name at run time.

#include <cstdint>

namespace torvex::commands::diarize::sherpa {

struct SegmentationModel {
  const char* model;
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

struct DiarizationConfig {
  SegmentationConfig segmentation;
  EmbeddingConfig embedding;
  ClusteringConfig clustering;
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
