#pragma once
// The clip catalog commands of the library view: `list_clips`,
// `update_clip_meta`, `delete_clip`, `save_thumbnail` and `trim_clip`, and their
// registration in the command table.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/commands/library/library_state.h"
#include "app/src/commands/library/public_share.h"
#include "app/src/commands/library/remote_clip.h"
#include "app/src/dispatch/dispatcher.h"
#include "app/src/records/results_clips.h"

namespace torvex::commands::library {

/// Every catalog clip as `ClipRecord` JSON, newest first, without the cloud
/// copies of shares. Rows go from the catalog straight into the text.
std::expected<dispatch::JsonText, std::string> list_clips(LibraryState& library);

/// Applies the present edits; the clip in its time-tuple form.
std::expected<records::LibraryClip, std::string> update_clip_meta(
    LibraryState& library, std::string_view id, std::optional<std::string> title,
    std::optional<bool> starred, std::optional<std::vector<std::string>> tags);

/// Registers the five commands; `shares` removes a public link before a
/// shared clip is deleted or overwritten, `remote` the cloud backup before
/// an overwrite.
void register_library_commands(
    dispatch::CommandTable& table,
    std::shared_ptr<PublicShareRemover> shares = make_public_share_remover(),
    std::shared_ptr<RemoteClipDeleter> remote = make_remote_clip_deleter());

}  // namespace torvex::commands::library
