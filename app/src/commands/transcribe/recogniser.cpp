/*
 * Loads the speech recogniser's shared library at run time and looks up the functions the program
 * calls in it. load_whisper_library picks the name, and load_whisper_library_from opens the module
 * and fills a WhisperLibrary, which owns it. The caller gets either a complete table of functions
 * or an error text.
 */
#include "app/src/commands/transcribe/recogniser.h"

#include <cstdlib>

#include <fmt/format.h>

#include "app/src/commands/transcribe/library_entry.h"
#include "platform/dynlib/dynlib.h"
#include "platform/win32/wide.h"

#ifndef TORVEX_WHISPER_LIBRARY_BUILD
#define TORVEX_WHISPER_LIBRARY_BUILD "libwhisper.so"
#endif

namespace torvex::commands::transcribe {

// The resolved pointers lead into this module, so states and contexts must be freed through them
// before this runs.
WhisperLibrary::~WhisperLibrary() {
  if (module != nullptr) (void)platform::dynlib::free_library(module);
}

namespace {

template <typename F>
bool resolve(WhisperLibrary& lib, const char* name, F& out, std::string& error) {
  return resolve_library_entry(lib.module, "recogniser", name, out, error);
}

}  // namespace

std::expected<std::unique_ptr<WhisperLibrary>, std::string> load_whisper_library_from(
    const std::string& name) {
  auto module = platform::dynlib::load_library(platform::win32::to_wide_nul(name));
  if (!module) {
    return std::unexpected(fmt::format("could not load {}: {}", name, module.error().text()));
  }
  auto lib = std::make_unique<WhisperLibrary>();
  // The module is handed over before the lookups, so a failed one unloads it when lib goes out of
  // scope.
  lib->module = *module;
  std::string error;
  // The chain stops at the first missing name, so error describes that one. Each entry is
  // required.
  bool ok = resolve(*lib, "whisper_init_from_file_with_params_no_state",
                    lib->init_from_file_no_state, error) &&
            resolve(*lib, "whisper_init_state", lib->init_state, error) &&
            resolve(*lib, "whisper_full_default_params", lib->full_default_params, error) &&
            resolve(*lib, "whisper_full_with_state", lib->full_with_state, error) &&
            resolve(*lib, "whisper_full_n_segments_from_state", lib->n_segments, error) &&
            resolve(*lib, "whisper_full_n_tokens_from_state", lib->n_tokens, error) &&
            resolve(*lib, "whisper_full_get_token_text_from_state", lib->token_text, error) &&
            resolve(*lib, "whisper_full_get_token_data_from_state", lib->token_data, error) &&
            resolve(*lib, "whisper_free_state", lib->free_state, error) &&
            resolve(*lib, "whisper_free", lib->free_context, error);
  if (!ok) return std::unexpected(std::move(error));
  return lib;
}

std::expected<std::unique_ptr<WhisperLibrary>, std::string> load_whisper_library() {
  std::string name = TORVEX_WHISPER_LIBRARY_BUILD;
#ifdef TORVEX_WHISPER_LIBRARY_FROM_ENV
  // An empty variable counts as unset and keeps the build's name.
  if (const char* chosen = std::getenv("TORVEX_WHISPER_LIBRARY"); chosen && *chosen) name = chosen;
#endif
  return load_whisper_library_from(name);
}

}  // namespace torvex::commands::transcribe
