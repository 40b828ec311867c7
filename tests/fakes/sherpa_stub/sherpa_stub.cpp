// A stand-in speaker diarization library exporting the entry points the
// program resolves. TORVEX_SHERPA_STUB_SCRIPT names a text file of lines:
//   create-fail                   creation gives no diarizer
//   result null                   processing gives no result
//   result empty                  processing gives a result without segments
//   hold                          processing waits until TORVEX_SHERPA_STUB_GATE exists
//   segment <start> <end> <cluster>   a span of the result (seconds, as f32)
// Every call is logged as one JSON line to TORVEX_SHERPA_STUB_LOG.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/src/commands/diarize/sherpa_api.h"

namespace {

namespace sh = torvex::commands::diarize::sherpa;

// Each diarizer keeps its own copy, so editing the script file affects only diarizers created
// afterwards.
struct StubDiarizerScript {
  bool create_fail = false;
  bool result_null = false;
  bool hold = false;
  std::vector<sh::Segment> segments;
};

// Without the variable or a readable file the defaults stand: creation succeeds and the result has
// no segments. Lines that match nothing are ignored; "result empty" is one of these, and works by
// there being no segment lines.
StubDiarizerScript read_stub_script() {
  StubDiarizerScript script;
  const char* path = std::getenv("TORVEX_SHERPA_STUB_SCRIPT");
  if (path == nullptr) return script;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line == "create-fail") script.create_fail = true;
    if (line == "result null") script.result_null = true;
    if (line == "hold") script.hold = true;
    // rfind with position 0 tests for a prefix. "segment 0.5 2.25 1" leaves "0.5 2.25 1" after the
    // cut, giving start 0.5, end 2.25 and cluster 1. The times are read as text for strtof, which
    // also accepts spellings such as inf and nan.
    if (line.rfind("segment ", 0) == 0) {
      std::istringstream fields(line.substr(8));
      std::string start, end;
      long cluster = 0;
      fields >> start >> end >> cluster;
      script.segments.push_back({std::strtof(start.c_str(), nullptr),
                                 std::strtof(end.c_str(), nullptr),
                                 static_cast<std::int32_t>(cluster)});
    }
  }
  return script;
}

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b". A null pointer gives the
// same "" as empty text.
std::string stub_quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text ? text : ""; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

std::mutex g_stub_log_mutex;
// Takes the inside of the JSON object without its braces, so callers can keep appending fields.
// The lock keeps lines from different threads apart, and the file is closed on return, so a test
// can read the line while the program runs.
void stub_log(const std::string& fields) {
  const char* path = std::getenv("TORVEX_SHERPA_STUB_LOG");
  if (path == nullptr) return;
  std::lock_guard<std::mutex> lock(g_stub_log_mutex);
  std::ofstream out(path, std::ios::app);
  out << "{" << fields << "}\n";
}

// The address in decimal, by which a test can match a destroy line to the line that created the
// object. It is unique only among live objects, since freed memory may be reused. Callers quote it
// because a large integer can lose digits as a JSON number.
std::string stub_id(const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); }

// Six significant digits hide the float's widening to double: 0.1f prints as 0.1, not
// 0.10000000149.
std::string stub_real(float x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(x));
  return buffer;
}

struct StubDiarizer {
  StubDiarizerScript script;
};

// Holds its own copy of the segments, so it stays usable after its diarizer is destroyed.
struct StubResult {
  std::vector<sh::Segment> segments;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const sh::Diarizer*
SherpaOnnxCreateOfflineSpeakerDiarization(const sh::DiarizationConfig* config) {
  StubDiarizerScript script = read_stub_script();
  const auto& s = config->segmentation;
  const auto& e = config->embedding;
  // Built before the outcome is chosen, so the failing and the succeeding line both carry the
  // whole configuration.
  std::string fields = "\"call\":\"create\",\"segmentation\":" + stub_quoted(s.pyannote.model) +
                       ",\"segmentation_threads\":" + std::to_string(s.num_threads) +
                       ",\"segmentation_debug\":" + std::to_string(s.debug) +
                       ",\"segmentation_provider\":" + stub_quoted(s.provider) +
                       ",\"embedding\":" + stub_quoted(e.model) +
                       ",\"embedding_threads\":" + std::to_string(e.num_threads) +
                       ",\"embedding_debug\":" + std::to_string(e.debug) +
                       ",\"embedding_provider\":" + stub_quoted(e.provider) +
                       ",\"num_clusters\":" + std::to_string(config->clustering.num_clusters) +
                       ",\"threshold\":" + stub_real(config->clustering.threshold) +
                       ",\"min_duration_on\":" + stub_real(config->min_duration_on) +
                       ",\"min_duration_off\":" + stub_real(config->min_duration_off);
  if (script.create_fail) {
    stub_log(fields + ",\"ok\":false");
    return nullptr;
  }
  auto* diarizer = new StubDiarizer{std::move(script)};
  stub_log(fields + ",\"ok\":true,\"id\":\"" + stub_id(diarizer) + "\"");
  return reinterpret_cast<const sh::Diarizer*>(diarizer);
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineSpeakerDiarization(
    const sh::Diarizer* diarizer) {
  // Logged while the object still exists. A null pointer is logged as id 0, and deleting it does
  // nothing.
  stub_log("\"call\":\"destroy\",\"id\":\"" + stub_id(diarizer) + "\"");
  delete reinterpret_cast<const StubDiarizer*>(diarizer);
}

// The samples are not looked at; the answer comes from the script the diarizer was created with.
// The callback is never called: the log only tells whether it and its argument were given.
__attribute__((visibility("default"))) const sh::Result*
SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(const sh::Diarizer* diarizer,
                                                       const float* samples, std::int32_t n,
                                                       sh::ProgressCallback callback, void* arg) {
  (void)samples;
  const auto& script = reinterpret_cast<const StubDiarizer*>(diarizer)->script;
  stub_log("\"call\":\"process\",\"samples\":" + std::to_string(n) + ",\"callback\":" +
           (callback ? "true" : "false") + ",\"arg\":" + (arg ? "true" : "false"));
  if (script.hold) {
    // Tells a test that the call is now waiting, so it can act before creating the gate file.
    // Without a gate variable there is no wait.
    stub_log("\"call\":\"held\"");
    const char* gate = std::getenv("TORVEX_SHERPA_STUB_GATE");
    while (gate != nullptr && !std::ifstream(gate)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // Checked after the hold, so a script can combine both. No "result" line is logged in this case.
  if (script.result_null) return nullptr;
  auto* result = new StubResult{script.segments};
  stub_log("\"call\":\"result\",\"id\":\"" + stub_id(result) + "\"");
  return reinterpret_cast<const sh::Result*>(result);
}

// Also the length of the array that the sort call returns, which carries no count of its own.
__attribute__((visibility("default"))) std::int32_t
SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(const sh::Result* result) {
  return static_cast<std::int32_t>(reinterpret_cast<const StubResult*>(result)->segments.size());
}

// Sorts a copy, leaving the result unchanged. Each call returns a new array that the caller must
// release through the destroy-segment call.
__attribute__((visibility("default"))) const sh::Segment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(const sh::Result* result) {
  auto segments = reinterpret_cast<const StubResult*>(result)->segments;
  // The library sorts by start; equal starts keep the script's order.
  std::stable_sort(segments.begin(), segments.end(),
                   [](const auto& a, const auto& b) { return a.start < b.start; });
  // With no segments this is still a non-null pointer, to be released like any other.
  auto* copy = new sh::Segment[segments.size()];
  std::copy(segments.begin(), segments.end(), copy);
  stub_log("\"call\":\"segments\",\"id\":\"" + stub_id(copy) + "\"");
  return copy;
}

__attribute__((visibility("default"))) void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const sh::Segment* segments) {
  stub_log("\"call\":\"destroy_segments\",\"id\":\"" + stub_id(segments) + "\"");
  delete[] segments;
}

// Frees only the result; arrays from the sort call are separate and remain valid.
__attribute__((visibility("default"))) void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const sh::Result* result) {
  stub_log("\"call\":\"destroy_result\",\"id\":\"" + stub_id(result) + "\"");
  delete reinterpret_cast<const StubResult*>(result);
}

}  // extern "C"
