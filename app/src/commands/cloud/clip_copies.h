#pragma once
// Taking one of the two copies of a backed-up clip away while its catalog
// record stays: the local file (the clip lives on in the cloud) or the cloud
// copy (the clip stays on this computer).

#include <expected>
#include <string>
#include <string_view>

#include "app/src/adapters/library/clip_library.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::cloud {

inline constexpr std::string_view kOnlyCopyText =
    "refusing to remove the only local copy of an unsynced clip";

/// Deletes the clip file and the full-size thumbnail of a synced clip and
/// clears both paths; file work runs in place. A clip without a usable
/// remote id is refused like an unsynced one: its file is the only copy
/// anyone can reach.
std::expected<records::LibraryClip, std::string> remove_local_copy(
    adapters::library::ClipLibrary& library, std::string_view clip_id);

/// DELETE "/v1/clips/<remote id>", GET "/v1/me" for the user record (its
/// failure is dropped), then the cloud fields cleared. A 404 means the
/// service already dropped the copy and counts as deleted, so a forgotten
/// backup never blocks a delete or a trim.
void delete_remote_clip(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                        std::string_view clip_id, Done<records::LibraryClip> done);

}  // namespace torvex::commands::cloud
