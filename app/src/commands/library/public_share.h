#pragma once
// Removing a clip's public share link before the clip itself changes: the
// cloud call behind an interface, so the clip commands can be tested with a
// scripted service and the account client can be joined in later.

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

/// The share token of a stored link: its last path segment; none when empty.
std::optional<std::string> share_token_from_url(std::string_view url);

/// The production remover until the share commands land: after its checks it
/// answers "You're not signed in." when signed out, else that removal is not
/// built yet; it sends nothing.
std::shared_ptr<PublicShareRemover> make_public_share_remover();

}  // namespace torvex::commands::library
