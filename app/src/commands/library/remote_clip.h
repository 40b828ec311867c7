#pragma once
// Deleting a clip's cloud backup before its bytes change: the cloud call
// behind an interface, like the share removal, so the trim can be tested
// with a scripted service.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/auth/auth_state.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::library {

class RemoteClipDeleter {
 public:
  virtual ~RemoteClipDeleter() = default;

  /// Deletes the cloud copy of clip `id` and clears its cloud fields in the
  /// catalog; the updated clip, or the text that callers report. A copy the
  /// service no longer has (404) counts as deleted; any other answer but a
  /// success is a failure.
  virtual std::expected<records::LibraryClip, std::string> delete_remote_clip(
      auth::AuthState& auth, LibraryState& library, std::string_view id) = 0;
};

/// The production deleter: the cloud's remote-copy deletion, waited for.
std::shared_ptr<RemoteClipDeleter> make_remote_clip_deleter();

}  // namespace torvex::commands::library
