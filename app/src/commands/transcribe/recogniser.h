#pragma once
// The recogniser library, loaded at run time: its entry points resolved by
// name, and the library given back when the last user lets go.

#include <expected>
#include <memory>
#include <string>

#include "app/src/commands/transcribe/whisper_api.h"

namespace torvex::commands::transcribe {

struct WhisperLibrary {
  void* module = nullptr;
  whisper::InitFromFileNoState init_from_file_no_state = nullptr;
  whisper::InitState init_state = nullptr;
  whisper::FullDefaultParams full_default_params = nullptr;
  whisper::FullWithState full_with_state = nullptr;
  whisper::FullNSegmentsFromState n_segments = nullptr;
  whisper::FullNTokensFromState n_tokens = nullptr;
  whisper::FullGetTokenTextFromState token_text = nullptr;
  whisper::FullGetTokenDataFromState token_data = nullptr;
  whisper::FreeState free_state = nullptr;
  whisper::Free free_context = nullptr;

  WhisperLibrary() = default;
  WhisperLibrary(const WhisperLibrary&) = delete;
  WhisperLibrary& operator=(const WhisperLibrary&) = delete;
  ~WhisperLibrary();
};

/// The library named by the build (a bare name is looked up in the runtime
/// folder; builds with tests take TORVEX_WHISPER_LIBRARY first), with every
/// entry point; or the loader's text.
std::expected<std::unique_ptr<WhisperLibrary>, std::string> load_whisper_library();

/// Loads `name` (a bare name or an absolute path) the same way.
std::expected<std::unique_ptr<WhisperLibrary>, std::string> load_whisper_library_from(
    const std::string& name);

}  // namespace torvex::commands::transcribe
