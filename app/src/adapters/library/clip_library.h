#pragma once
// The clip catalog as the rest of the application sees it: eleven operations on
// `LibraryClip` records, each atomic with respect to the others and safe to
// call from any thread. A sequence of operations is not atomic.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/records/results_clips.h"
#include "core/src/json/time_tuple.h"
#include "core/src/library/clip_meta_update.h"
#include "core/src/library/library_error.h"

namespace torvex::adapters::library {

using records::CloudState;
using records::LibraryClip;
using torvex::library::ClipMetaUpdate;
using torvex::library::LibraryError;
using torvex::library::LibraryResult;

class ClipLibrary {
 public:
  virtual ~ClipLibrary() = default;

  /// Stores the record built from a just-saved recording (replacing one with
  /// the same id) and returns it; `updated_at` is now.
  virtual LibraryResult<LibraryClip> insert_recording(const records::SavedClip& saved) = 0;
  /// Stores `clip` exactly as given, replacing one with the same id.
  virtual LibraryResult<LibraryClip> upsert(const LibraryClip& clip) = 0;
  /// Every record, newest `created_at` first; one unreadable record fails all.
  virtual LibraryResult<std::vector<LibraryClip>> list() = 0;
  /// Hands each record to `visit` as it is read, without holding them all,
  /// in no set order: `place` is the record's place in the store's own
  /// order, which `list` then sorts by instant (`newer_clip`, stable). The
  /// default walks `list`.
  using Visit = std::function<void(const LibraryClip& clip, std::size_t place)>;
  virtual LibraryResult<void> each(const Visit& visit);
  virtual LibraryResult<std::optional<LibraryClip>> get(std::string_view id) = 0;
  /// Applies the present members and stamps `updated_at`; NotFound for an
  /// unknown id.
  virtual LibraryResult<LibraryClip> update_meta(std::string_view id,
                                                 const ClipMetaUpdate& update) = 0;
  /// The removed record, or none (and no change) for an unknown id.
  virtual LibraryResult<std::optional<LibraryClip>> remove(std::string_view id) = 0;

  // The setters replace their fields (an absent value clears one), stamp
  // `updated_at` and return the changed record; NotFound for an unknown id.
  virtual LibraryResult<LibraryClip> set_cloud_state(std::string_view id, CloudState state,
                                                     std::optional<std::string> remote_clip_id,
                                                     std::optional<std::string> remote_key,
                                                     std::optional<std::string> thumb_url) = 0;
  virtual LibraryResult<LibraryClip> set_thumb_path(std::string_view id,
                                                    std::optional<std::string> thumb_path) = 0;
  virtual LibraryResult<LibraryClip> set_local_path(std::string_view id,
                                                    std::optional<std::string> local_path) = 0;
  virtual LibraryResult<LibraryClip> set_share(std::string_view id,
                                               std::optional<std::string> share_url,
                                               std::optional<json::TimeTuple> share_expires_at) = 0;
};

/// Newest instant first; clips at the same instant are equal.
bool newer_clip(const json::TimeTuple& a, const json::TimeTuple& b);

/// The catalog record of a just-saved recording, stored at `now`: a blank
/// source name gives way to the source id; everything else starts empty.
LibraryClip from_recording(const records::SavedClip& saved, const json::TimeTuple& now);

/// A path as text, with each byte sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

/// The clip a look-up by `id` found, or the text its caller answers: the
/// library error's own, or "clip not found: <id>" when there is no record.
std::expected<LibraryClip, std::string> clip_not_found_error(
    LibraryResult<std::optional<LibraryClip>> found, std::string_view id);

}  // namespace torvex::adapters::library
