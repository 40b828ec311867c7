/*
 * Puts the two helper programs into the protected folder and succeeds only if the finished
 * installation verifies. Tasks of the earlier arrangement are removed first, then the folder is
 * created or checked and given its access rules. Each image is written to a temporary file beside
 * its target, flushed, protected and moved over the target. The first failure ends the run, and a
 * target replaced before it keeps its new content.
 */
#include "core/src/input_host/windows/persistent/install.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/src/input_host/windows/persistent/authorization.h"
#include "core/src/input_host/windows/persistent/installation.h"
#include "core/src/input_host/windows/persistent/tasks.h"
#include "platform/fs/win32_files.h"
#include "platform/process/process.h"
#include "platform/security/named_security.h"
#include "platform/security/security.h"
#include "platform/win32/error.h"

namespace torvex::input_host::persistent {
namespace {

namespace pfs = platform::fs;
namespace sec = platform::security;

// Names the parts of the descriptor that are written: owner, group and DACL. The protected flag
// also stops the parent folder's inheritable entries from being added to the DACL.
constexpr std::uint32_t kProtectSecurityInformation =
    sec::kOwnerSecurityInformation | sec::kGroupSecurityInformation |
    sec::kDaclSecurityInformation | sec::kProtectedDaclSecurityInformation;

std::string file_error(std::uint32_t code) { return platform::win32::io_error_text(code); }

std::string install_call_error(std::uint32_t code) {
  return platform::win32::Error{platform::win32::hresult_from_win32(code)}.text();
}

// A failed replacement leaves nothing behind: the next install by a process
// that gets the same id must be able to create its temporary file.
template <typename T>
std::expected<T, std::string> discarding(const std::filesystem::path& temporary,
                                         std::string error) {
  (void)pfs::delete_file(temporary);
  // The delete's own result is dropped, so the caller sees the error that made the replacement
  // fail.
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<std::filesystem::path, std::string> ensure_protected_directory() {
  auto collector = protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  // A root path is its own parent, so comparing the two catches a path with no real folder above
  // it.
  if (!collector->has_parent_path() || collector->parent_path() == *collector) {
    return std::unexpected("protected collector has no parent directory");
  }
  const auto folder = collector->parent_path();
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0) {
    // With no folder yet, the directories above it are verified before anything is created in
    // them. An existing folder is verified itself, before its access rules are rewritten.
    if (auto ok = verify_program_files_chain(); !ok) return std::unexpected(ok.error());
    if (auto made = pfs::create_directory(folder); !made) {
      return std::unexpected(fmt::format("could not create protected installation directory {}: {}",
                                         folder.string(), file_error(made.error())));
    }
  } else if (auto ok = verify_existing_directory(); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = apply_protected_sddl(folder, kProtectedFolderSddl); !ok) {
    return std::unexpected(ok.error());
  }
  // Verified again after the rules are set, so the path is returned on the strength of what is on
  // disk and not just of a successful call.
  if (auto ok = verify_protected_folder(); !ok) return std::unexpected(ok.error());
  return folder;
}

std::expected<void, std::string> apply_protected_sddl(const std::filesystem::path& path,
                                                      std::string_view sddl) {
  auto descriptor = sec::sddl_to_security_descriptor(sddl);
  if (!descriptor)
    return std::unexpected("could not create protected ACL: " + descriptor.error().text());
  if (auto set = sec::set_file_security(path, kProtectSecurityInformation, *descriptor); !set) {
    return std::unexpected(
        fmt::format("could not protect {}: {}", path.string(), install_call_error(set.error())));
  }
  return {};
}

std::expected<std::filesystem::path, std::string> replace_protected_file(
    const std::filesystem::path& folder, std::string_view name,
    std::span<const std::uint8_t> bytes) {
  // The temporary file sits in the target's folder, so the later move stays on one volume. For
  // name "a.exe" and process 4321 it is ".a.exe.4321.new". On success the caller owns the file and
  // must commit or delete it.
  const auto temporary =
      folder / fmt::format(".{}.{}.new", name, platform::process::current_process_id());
  auto file = pfs::create_new_file(temporary);
  if (!file) {
    return std::unexpected(fmt::format("could not create replacement {}: {}", temporary.string(),
                                       file_error(file.error())));
  }
  auto written = pfs::write_file(*file, bytes);
  // Flushed only after a successful write, with either failure landing in the same variable. The
  // handle is then closed on both paths, before the file is deleted, protected or moved by its
  // path.
  if (written) written = pfs::flush_file_buffers(*file);
  *file = pfs::FileHandle();
  if (!written) {
    return discarding<std::filesystem::path>(
        temporary, fmt::format("could not write replacement {}: {}", temporary.string(),
                               file_error(written.error())));
  }
  // Set while the file still has its temporary name, so it already carries its access rules when
  // it takes the target's name.
  if (auto ok = apply_protected_sddl(temporary, kProtectedFileSddl); !ok) {
    return discarding<std::filesystem::path>(temporary, ok.error());
  }
  return temporary;
}

// Does not delete the temporary file when the move fails; that is left to the caller. An error
// from the last step comes after the move, when the target already holds the new content.
std::expected<void, std::string> commit_protected_file(const std::filesystem::path& target,
                                                       const std::filesystem::path& temporary) {
  if (auto moved = pfs::move_file_replace(temporary, target); !moved) {
    return std::unexpected(fmt::format("could not atomically replace {}: {}", target.string(),
                                       file_error(moved.error())));
  }
  return apply_protected_sddl(target, kProtectedFileSddl);
}

std::expected<void, std::string> install_protected_helpers(const HelperImages& images,
                                                           platform::clock::Clock& clock) {
  if (auto ok = remove_legacy_tasks(clock); !ok) return ok;
  // Asked again after the removal, so no file is written while an earlier task is still
  // registered.
  auto legacy = legacy_tasks_present();
  if (!legacy) return std::unexpected(legacy.error());
  if (*legacy) {
    return std::unexpected(
        "legacy elevated scheduled tasks remain; explicit administrator cleanup is required");
  }
  auto folder = ensure_protected_directory();
  if (!folder) return std::unexpected(folder.error());
  auto collector = protected_collector_path();
  if (!collector) return std::unexpected(collector.error());
  auto maintenance = protected_maintenance_program_path();
  if (!maintenance) return std::unexpected(maintenance.error());
  // The targets are references to the two paths above, which must outlive this array.
  const struct {
    const char* name;
    std::span<const std::uint8_t> bytes;
    const std::filesystem::path& target;
  } files[] = {{kCollectorFileName, images.collector, *collector},
               {kMaintenanceFileName, images.maintenance, *maintenance}};
  for (const auto& file : files) {
    auto temporary = replace_protected_file(*folder, file.name, file.bytes);
    if (!temporary) return std::unexpected(temporary.error());
    if (auto ok = commit_protected_file(file.target, *temporary); !ok) {
      // After a failed move this deletes the temporary file. If the move worked and the access
      // rules failed, that name is already gone and the ignored delete changes nothing.
      return discarding<void>(*temporary, ok.error());
    }
  }
  return verify_protected_installation();
}

}  // namespace torvex::input_host::persistent
