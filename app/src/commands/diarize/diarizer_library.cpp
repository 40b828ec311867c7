/*
 * Loads the speaker diarization library at run time and resolves its C entry points into a
 * DiarizerLibrary that owns the module handle. `shared_diarizer_library` picks the name, loads
 * once and keeps the result, null included, for the rest of the process. A direct call to
 * `load_diarizer_library` gives an owned object instead, whose function pointers are valid only as
 * long as it lives.
 */
#include "app/src/commands/diarize/diarizer_library.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/src/commands/transcribe/library_entry.h"
#include "core/src/log/log.h"
#include "platform/dynlib/dynlib.h"
#include "platform/win32/wide.h"

#ifndef TORVEX_SHERPA_LIBRARY_BUILD
#define TORVEX_SHERPA_LIBRARY_BUILD "libsherpa-onnx-c-api.so"
#endif

namespace torvex::commands::diarize {

DiarizerLibrary::~DiarizerLibrary() {
  // The handle is null when no module was ever stored. A destructor has no way to report a failed
  // unload, so the result is dropped.
  if (module != nullptr) (void)platform::dynlib::free_library(module);
}

namespace {

constexpr std::string_view kDiarizerLibraryTarget = "torvex::diarize";

// `F` is deduced from the field passed in, so the types in sherpa_api.h decide the signature
// through which a symbol is called.
template <typename F>
bool resolve_diarizer_entry(DiarizerLibrary& lib, const char* name, F& out, std::string& error) {
  return transcribe::resolve_library_entry(lib.module, "diarization", name, out, error);
}

}  // namespace

std::string diarizer_library_name() {
  std::string name = TORVEX_SHERPA_LIBRARY_BUILD;
#ifdef TORVEX_SHERPA_LIBRARY_FROM_ENV
  // A variable that is set but empty counts as unset and leaves the build's name in place.
  if (const char* chosen = std::getenv("TORVEX_SHERPA_LIBRARY"); chosen && *chosen) name = chosen;
#endif
  return name;
}

std::expected<std::unique_ptr<DiarizerLibrary>, std::string> load_diarizer_library(
    const std::string& name) {
  auto module = platform::dynlib::load_library(platform::win32::to_wide_nul(name));
  if (!module) {
    return std::unexpected(fmt::format("could not load {}: {}", name, module.error().text()));
  }
  auto lib = std::make_unique<DiarizerLibrary>();
  // Stored before the first lookup, so that the early return on a missing symbol unloads the
  // module through the destructor.
  lib->module = *module;
  std::string error;
  // The chain stops at the first name that does not resolve, and `error` is about that one.
  bool ok = resolve_diarizer_entry(*lib, "SherpaOnnxCreateOfflineSpeakerDiarization", lib->create,
                                   error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxDestroyOfflineSpeakerDiarization", lib->destroy,
                                   error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback",
                                   lib->process, error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments",
                                   lib->num_segments, error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime",
                                   lib->sort_by_start, error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxOfflineSpeakerDiarizationDestroySegment",
                                   lib->destroy_segments, error) &&
            resolve_diarizer_entry(*lib, "SherpaOnnxOfflineSpeakerDiarizationDestroyResult",
                                   lib->destroy_result, error);
  if (!ok) return std::unexpected(std::move(error));
  return lib;
}

const DiarizerLibrary* shared_diarizer_library() {
  // Kept loaded for the life of the process: unloading it at exit would
  // turn what its own globals still hold into leaks, and nothing needs it
  // gone before the process is.
  static const DiarizerLibrary* const library = []() -> DiarizerLibrary* {
    // Runs once, even when several threads make the first call together. A failed load is
    // remembered as null and not tried again.
    std::string name = diarizer_library_name();
    auto loaded = load_diarizer_library(name);
    if (!loaded) {
      TORVEX_WARN(kDiarizerLibraryTarget, "speaker diarization library unavailable",
                  log::display("path", name), log::display("error", loaded.error()));
      return nullptr;
    }
    // Giving up ownership keeps the destructor, and with it the unload, from ever running.
    return loaded->release();
  }();
  return library;
}

}  // namespace torvex::commands::diarize
