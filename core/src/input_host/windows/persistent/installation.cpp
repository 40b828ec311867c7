/*
 * Builds the installation's paths from the Program Files folder Windows reports and checks what
 * lies at them. Two checks handle a single path: inspect_protected_path looks at its attributes,
 * verify_path_security at its owner and DACL. The larger checks combine them from the outside in,
 * the Program Files chain first, then the protected folder, then the programs in it, and stop at
 * the first failure. Nothing is cached, so a result describes the disk only at the moment of the
 * call.
 */
#include "core/src/input_host/windows/persistent/installation.h"

#include <fmt/format.h>

#include "platform/fs/file_attributes.h"
#include "platform/known_folders/known_folders.h"
#include "platform/security/named_security.h"

namespace torvex::input_host::persistent {
namespace fs = platform::fs;

namespace {

PathResult protected_file(const char* name) {
  auto dir = protected_directory_path();
  if (!dir) return dir;
  return *dir / name;
}

// The chain comes first because whoever may rename a parent folder can swap the protected folder
// whatever its own DACL says. UnprotectedObject drops the demand for a DACL protected against
// inheritance, but refuses the same rights as ProtectedObject.
Check verify_folder_as(SecurityProfile profile) {
  if (auto chain = verify_program_files_chain(); !chain) return chain;
  auto dir = protected_directory_path();
  if (!dir) return std::unexpected(dir.error());
  if (auto ok = inspect_protected_path(*dir, true); !ok) return ok;
  return verify_path_security(*dir, profile);
}

}  // namespace

PathResult program_files_dir() {
  auto dir = platform::known_folders::program_files();
  if (!dir) return std::unexpected("could not resolve Program Files: " + dir.error().text());
  // An empty base would turn the later joins into relative paths, resolved against the current
  // directory.
  if (dir->empty())
    return std::unexpected(std::string("Windows returned an empty Program Files path"));
  return *dir;
}

PathResult protected_directory_path() {
  auto dir = program_files_dir();
  if (!dir) return dir;
  return *dir / kProtectedFolderName;
}

PathResult protected_collector_path() { return protected_file(kCollectorFileName); }

PathResult protected_maintenance_program_path() { return protected_file(kMaintenanceFileName); }

Check inspect_protected_path(const std::filesystem::path& path, bool expect_directory) {
  auto attributes = fs::get_file_attributes(path);
  if (!attributes) return std::unexpected("could not inspect protected path " + path.string());
  // Tested before the file type because a junction also carries the directory attribute and would
  // pass for a plain folder.
  if (*attributes & fs::kFileAttributeReparsePoint) {
    return std::unexpected("refusing reparse-point installation path " + path.string());
  }
  const bool directory = (*attributes & fs::kFileAttributeDirectory) != 0;
  if (directory != expect_directory) {
    return std::unexpected("protected path " + path.string() + " has the wrong file type");
  }
  return {};
}

Check verify_path_security(const std::filesystem::path& path, SecurityProfile profile) {
  auto descriptor = platform::security::get_named_security_info(path);
  if (!descriptor) {
    return std::unexpected(fmt::format("could not read security descriptor for {}: Win32 {}",
                                       path.string(), descriptor.error()));
  }
  if (auto ok = verify_protected_security(*descriptor, profile); !ok) {
    return std::unexpected("protected path " + path.string() + ": " + ok.error());
  }
  return {};
}

Check verify_program_files_chain() {
  auto dir = program_files_dir();
  if (!dir) return std::unexpected(dir.error());
  auto folder = std::filesystem::absolute(*dir).lexically_normal();
  // A trailing separator leaves an empty last component, so "C:\Program Files\" is cut to
  // "C:\Program Files" and not checked twice. A bare "C:\" has no relative part and stays whole.
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  while (true) {
    if (auto ok = inspect_protected_path(folder, true); !ok) return ok;
    if (auto ok = verify_path_security(folder, SecurityProfile::SystemAncestor); !ok) return ok;
    // A root is its own parent, so without this exit the loop would never end. For "C:\Program
    // Files" the passes check that folder, then "C:\", and return here.
    if (!folder.has_relative_path()) return {};
    folder = folder.parent_path();
  }
}

Check verify_protected_folder() { return verify_folder_as(SecurityProfile::ProtectedObject); }

Check verify_existing_directory() { return verify_folder_as(SecurityProfile::UnprotectedObject); }

Check verify_protected_maintenance_program() {
  if (auto ok = verify_protected_folder(); !ok) return ok;
  auto maintenance = protected_maintenance_program_path();
  if (!maintenance) return std::unexpected(maintenance.error());
  if (auto ok = inspect_protected_path(*maintenance, false); !ok) return ok;
  return verify_path_security(*maintenance, SecurityProfile::ProtectedObject);
}

Check verify_protected_installation() {
  if (auto ok = verify_protected_folder(); !ok) return ok;
  auto collector = protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  auto maintenance = protected_maintenance_program_path();
  if (!maintenance) return std::unexpected(maintenance.error());
  // Both file types are settled before either descriptor is read, so a missing maintenance program
  // is reported ahead of a bad DACL on the collector.
  if (auto ok = inspect_protected_path(*collector, false); !ok) return ok;
  if (auto ok = inspect_protected_path(*maintenance, false); !ok) return ok;
  if (auto ok = verify_path_security(*collector, SecurityProfile::ProtectedObject); !ok) return ok;
  return verify_path_security(*maintenance, SecurityProfile::ProtectedObject);
}

}  // namespace torvex::input_host::persistent
