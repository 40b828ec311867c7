#pragma once
// The speaker diarization library, loaded once at start: its seven entry
// points resolved by name. A library that does not load leaves every run to
// answer that the diarizer could not be initialised.

#include <expected>
#include <memory>
#include <string>

#include "app/src/commands/diarize/sherpa_api.h"

namespace torvex::commands::diarize {

struct DiarizerLibrary {
  void* module = nullptr;
  sherpa::CreateDiarizer create = nullptr;
  sherpa::DestroyDiarizer destroy = nullptr;
  sherpa::ProcessWithCallback process = nullptr;
  sherpa::ResultNumSegments num_segments = nullptr;
  sherpa::ResultSortByStartTime sort_by_start = nullptr;
  sherpa::DestroySegments destroy_segments = nullptr;
  sherpa::DestroyResult destroy_result = nullptr;

  DiarizerLibrary() = default;
  DiarizerLibrary(const DiarizerLibrary&) = delete;
  DiarizerLibrary& operator=(const DiarizerLibrary&) = delete;
  ~DiarizerLibrary();
};

/// The name the build gives (a bare name is looked up in the runtime
/// folder); builds with tests take TORVEX_SHERPA_LIBRARY first.
std::string diarizer_library_name();

/// Loads `name` (a bare name or a path) with every entry point, or the
/// loader's text.
std::expected<std::unique_ptr<DiarizerLibrary>, std::string> load_diarizer_library(
    const std::string& name);

/// The process's library, loaded on the first call (made at start); null
/// when it did not load, after one WARN "speaker diarization library
/// unavailable" with `path` and `error`.
const DiarizerLibrary* shared_diarizer_library();

}  // namespace torvex::commands::diarize
