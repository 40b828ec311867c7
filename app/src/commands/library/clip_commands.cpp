/*
 * Lists the clip catalog as one JSON array, updates a clip's editable fields and registers the
 * library commands. list_clips serialises records during the catalog's walk and reorders the
 * finished text afterwards, so it does not hold the records themselves. The registered handlers
 * are thin: they unpack arguments and pass them on, with deletion, thumbnails and trimming done by
 * their own modules. Errors reach the caller as plain text.
 */
#include "app/src/commands/library/clip_commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/commands/library/clip_delete.h"
#include "app/src/commands/library/thumbnails.h"
#include "app/src/commands/library/trim.h"
#include "core/src/base/large_buffer.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"

namespace torvex::commands::library {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::commands::library";

// A clip without a remote key is not an artifact; one whose key is, say, "shares/abc" is left out
// of the list.
bool is_share_artifact(const records::LibraryClip& clip) {
  return clip.remote_key && clip.remote_key->starts_with("shares/");
}

}  // namespace

std::expected<dispatch::JsonText, std::string> list_clips(LibraryState& library) {
  // Each record is written where it is read; `pieces` remembers where, so
  // the answer is put in order by moving text.
  struct Piece {
    json::TimeTuple created_at;
    std::size_t place;
    // Offsets and not pointers, because the text moves in memory when it grows.
    std::size_t begin;
    std::size_t end;
  };
  constexpr std::size_t kRecordBytes = 1024;
  std::vector<Piece> pieces;
  std::size_t total = 0;
  std::optional<std::string> failure;
  // The text is kept out of the writer so that its growth can ask for huge
  // pages: a list of tens of megabytes would otherwise spend most of its
  // time touching fresh 4 KiB pages, at each doubling.
  std::string text = "[";
  auto walked = library.library->each([&](const records::LibraryClip& clip, std::size_t place) {
    ++total;
    // The callback does not stop the walk, so after a failure the remaining clips are merely
    // counted.
    if (is_share_artifact(clip) || failure) return;
    json::Writer w;
    w.reserve(kRecordBytes);
    records::write_clip_record(w, clip);
    auto record = w.take();
    if (!record) {
      failure = std::move(record.error());
      return;
    }
    // Grown eightfold: each growth copies the text so far, while capacity
    // never written costs address space only.
    const std::size_t needed = text.size() + record->size() + 2;
    // The larger of the two is needed because at first eight times a tiny capacity can be less
    // than one record: 8 * 15 is only 120 bytes.
    if (needed > text.capacity()) base::reserve_large(text, std::max(needed, 8 * text.capacity()));
    if (!pieces.empty()) text += ',';
    // Recorded after the comma and before the record is appended: the range then covers the record
    // alone, and its end is computed from the size still to come.
    pieces.push_back({clip.created_at, place, text.size(), text.size() + record->size()});
    text += *record;
  });
  // A failed walk is reported ahead of a record that could not be written.
  if (!walked) return std::unexpected(walked.error().message());
  if (failure) return std::unexpected(std::move(*failure));
  text += ']';
  // The catalog's order: newest instant first, then the store's own order.
  const auto before = [](const Piece& a, const Piece& b) {
    if (adapters::library::newer_clip(a.created_at, b.created_at)) return true;
    if (adapters::library::newer_clip(b.created_at, a.created_at)) return false;
    return a.place < b.place;
  };
  // Records already in order skip the second buffer and the copy. Otherwise the pieces are copied
  // by range, so "[A,B]" with B newer becomes "[B,A]".
  if (!std::is_sorted(pieces.begin(), pieces.end(), before)) {
    std::sort(pieces.begin(), pieces.end(), before);
    std::string sorted;
    // Reordering changes neither the records nor the number of commas, so the size of the old text
    // is exactly enough.
    base::reserve_large(sorted, text.size());
    sorted += '[';
    for (const auto& p : pieces) {
      if (sorted.size() > 1) sorted += ',';
      sorted.append(text, p.begin, p.end - p.begin);
    }
    sorted += ']';
    text = std::move(sorted);
  }
  // The total includes share artifacts, so it can exceed the number of clips listed.
  TORVEX_INFO(kTarget, "listed local clip library", log::display("total_count", total),
              log::display("clip_count", pieces.size()));
  return dispatch::JsonText{std::move(text)};
}

// The optionals go to the catalog as they came, so an absent title or tag list stays distinct from
// an empty one. The result is the clip record the catalog returns.
std::expected<records::LibraryClip, std::string> update_clip_meta(
    LibraryState& library, std::string_view id, std::optional<std::string> title,
    std::optional<bool> starred, std::optional<std::vector<std::string>> tags) {
  torvex::library::ClipMetaUpdate update{std::move(title), starred, std::move(tags)};
  auto clip = library.library->update_meta(id, update);
  if (!clip) return std::unexpected(clip.error().message());
  return std::move(*clip);
}

// The descriptors after each handler supply its parameters in the same order, and their names are
// the keys callers send; change a handler and its descriptors together. Both shared pointers must
// be non-null, as the handlers dereference them.
void register_library_commands(dispatch::CommandTable& table,
                               std::shared_ptr<PublicShareRemover> shares,
                               std::shared_ptr<RemoteClipDeleter> remote) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using dispatch::optional_arg;

  table.add(command(
      "list_clips", Mode::Sync, [](LibraryState& library) { return list_clips(library); },
      managed<LibraryState>("library")));
  table.add(command(
      "update_clip_meta", Mode::Sync,
      [](const std::string& id, std::optional<std::string>& title, std::optional<bool>& starred,
         std::optional<std::vector<std::string>>& tags, LibraryState& library) {
        return update_clip_meta(library, id, std::move(title), starred, std::move(tags));
      },
      arg<std::string>("id"), optional_arg<std::string>("title"), optional_arg<bool>("starred"),
      optional_arg<std::vector<std::string>>("tags"), managed<LibraryState>("library")));
  // The handler's copy of the pointer keeps the remover alive as long as the handler itself.
  table.add(command(
      "delete_clip", Mode::Async,
      [shares](app::AppHandle& app, const std::string& id, auth::AuthState& auth,
               LibraryState& library) { return delete_clip(app, auth, library, *shares, id); },
      dispatch::app_handle(), arg<std::string>("id"), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));
  table.add(command(
      "save_thumbnail", Mode::Async,
      [](app::AppHandle& app, const std::string& id, const std::string& data,
         std::optional<std::string>& variant,
         LibraryState& library) { return save_thumbnail(app, library, id, data, variant); },
      dispatch::app_handle(), arg<std::string>("id"), arg<std::string>("dataBase64"),
      optional_arg<std::string>("variant"), managed<LibraryState>("library")));
  // Start and end are passed on as received, and so is the mode text; nothing is checked at this
  // point.
  table.add(command(
      "trim_clip", Mode::Async,
      [shares, remote](app::AppHandle& app, const std::string& id, double start, double end,
                       const std::string& mode, auth::AuthState& auth, LibraryState& library) {
        return trim_local_clip(app, auth, library, TrimCloud{*shares, *remote}, id, start, end,
                               mode);
      },
      dispatch::app_handle(), arg<std::string>("id"), arg<double>("startSeconds"),
      arg<double>("endSeconds"), arg<std::string>("mode"), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));
}

}  // namespace torvex::commands::library
