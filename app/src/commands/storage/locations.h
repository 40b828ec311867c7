#pragma once
// The location commands: list the locations with their clips, usage and
// free space, add a folder, remove one, choose the active one. Each answers
// the whole fresh list. Run one at a time on the dispatcher's sync thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/commands/library/library_state.h"
#include "app/src/records/results_storage.h"

namespace torvex::commands::storage {

using LocationList = std::vector<records::StorageLocation>;

/// `list_storage_locations`: the default location first, then the registry.
std::expected<LocationList, std::string> build_storage_location_list(
    library::LibraryState& library);

/// The label of an added folder: its last name component, else the text.
std::string location_label(std::string_view trimmed);

/// `add_storage_location`: creates the folder and registers it; the active
/// location stays.
std::expected<LocationList, std::string> register_storage_location(library::LibraryState& library,
                                                                   std::string_view chosen);

/// `remove_storage_location`: forgets the location (its files stay); the
/// default becomes active when it was.
std::expected<LocationList, std::string> unregister_storage_location(library::LibraryState& library,
                                                                     std::string_view id);

/// `set_active_storage_location`: new clips go to that location's folder.
std::expected<LocationList, std::string> set_active_storage_location(library::LibraryState& library,
                                                                     std::string_view id);

}  // namespace torvex::commands::storage
