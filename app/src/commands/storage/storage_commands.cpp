/*
 * Fills the command table with the storage commands, tying each name to a small lambda. The
 * argument descriptors after a lambda match its parameters one for one and in the same order, so a
 * change to a signature needs the same change in the list below it. The lambdas only reorder their
 * arguments and return what the location, single-clip or background-move function answers.
 */
#include "app/src/commands/storage/storage_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/app/managed_states.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/commands/storage/clip_move.h"
#include "app/src/commands/storage/locations.h"
#include "app/src/commands/storage/storage_move.h"

namespace torvex::commands::storage {

void register_storage_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using dispatch::optional_arg;
  using library::LibraryState;

  table.add(command(
      "list_storage_locations", Mode::Sync,
      [](LibraryState& library) { return build_storage_location_list(library); },
      managed<LibraryState>("library")));
  table.add(command(
      "add_storage_location", Mode::Sync,
      [](const std::string& path, LibraryState& library) {
        return register_storage_location(library, path);
      },
      arg<std::string>("path"), managed<LibraryState>("library")));
  table.add(command(
      "remove_storage_location", Mode::Sync,
      [](const std::string& id, LibraryState& library) {
        return unregister_storage_location(library, id);
      },
      arg<std::string>("id"), managed<LibraryState>("library")));
  table.add(command(
      "set_active_storage_location", Mode::Sync,
      [](const std::string& id, LibraryState& library) {
        return set_active_storage_location(library, id);
      },
      arg<std::string>("id"), managed<LibraryState>("library")));
  // The files move within this call, and across volumes that means a full copy, so the answer can
  // be slow to come.
  table.add(command(
      "move_clip_to_location", Mode::Async,
      [](const std::string& clip_id, const std::string& location_id, LibraryState& library) {
        return move_clip_to_location(library, clip_id, location_id);
      },
      arg<std::string>("clipId"), arg<std::string>("locationId"),
      managed<LibraryState>("library")));
  // Sync although a batch may run long: begin_storage_move only picks the clips, starts a detached
  // thread and answers the first progress record. An absent `clipIds` considers the whole catalog;
  // an empty list selects nothing, so the move is reported done at once.
  table.add(command(
      "start_storage_move", Mode::Sync,
      [](app::AppHandle& app, const std::string& location_id,
         std::optional<std::vector<std::string>>& clip_ids, LibraryState& library,
         app::StorageMoveState& state) {
        return begin_storage_move(app, library, state, location_id, clip_ids);
      },
      dispatch::app_handle(), arg<std::string>("locationId"),
      optional_arg<std::vector<std::string>>("clipIds"), managed<LibraryState>("library"),
      managed<app::StorageMoveState>("state")));
  table.add(command(
      "storage_move_status", Mode::Sync,
      [](app::StorageMoveState& state) { return snapshot_storage_move(state); },
      managed<app::StorageMoveState>("state")));
}

}  // namespace torvex::commands::storage
