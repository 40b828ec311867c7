#pragma once
// Deleting a clip's cloud backup before its bytes change: the cloud call
// behind an interface, like the share removal, so the trim can be tested
// with a scripted service until the account client lands.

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
  /// catalog; the updated clip, or the text that callers report. Any answer
  /// of the service but a success (404 included) is a failure.
  virtual std::expected<records::LibraryClip, std::string> delete_remote_clip(
      auth::AuthState& auth, LibraryState& library, std::string_view id) = 0;
};

/// The production deleter until the restore commands land: after its checks
/// it answers "You're not signed in." when signed out, else that removal is
/// not built yet; it sends nothing.
std::shared_ptr<RemoteClipDeleter> make_remote_clip_deleter();

}  // namespace torvex::commands::library
