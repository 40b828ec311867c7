#pragma once
// Removing a clip's public share link before the clip itself changes: the
// cloud call behind an interface, so the clip commands can be tested with a
// scripted service.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/auth/auth_state.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::library {

class PublicShareRemover {
 public:
  virtual ~PublicShareRemover() = default;

  /// Deletes the share of clip `id` in the cloud and clears its link in the
  /// catalog; the updated clip, or the text that callers report.
  virtual std::expected<records::LibraryClip, std::string> remove_public_share(
      auth::AuthState& auth, LibraryState& library, std::string_view id) = 0;
};

/// The production remover: the cloud's unshare, waited for.
std::shared_ptr<PublicShareRemover> make_public_share_remover();

}  // namespace torvex::commands::library
