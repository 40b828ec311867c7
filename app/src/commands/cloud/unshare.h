#pragma once
// Withdrawing a clip's public share link: the service deletes the share the
// stored link names, then the catalog forgets the link and its expiry.

#include <optional>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::cloud {

/// The share token of a stored link: the last segment of its URL path
/// (trailing "/" ignored), or of the whole text when it is no absolute URL;
/// none when that segment is empty or the link form's fixed "c".
std::optional<std::string> share_token_from_url(std::string_view url);

/// DELETE "/v1/shares/<token>", then the share fields cleared. A share the
/// service no longer knows (404) counts as withdrawn: the fields are cleared
/// too, so a forgotten share never blocks a delete or a trim.
void unshare_clip(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                  std::string_view clip_id, Done<records::LibraryClip> done);

}  // namespace torvex::commands::cloud
