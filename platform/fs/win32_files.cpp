/*
 * Carries out Win32-style file calls with POSIX ones and returns Win32 codes. Each operation first
 * asks for a scripted failure under its Windows name, then makes the system call and translates
 * errno. A new file goes through create_new_file, write_file and flush_file_buffers on one
 * FileHandle; the moves flush nothing themselves, so a caller that needs the data on disk must
 * flush before moving. Folders also receive a security descriptor built from their parent's, and a
 * delete at restart is only noted in the simulated machine state.
 */
#include "platform/fs/win32_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/elevation/elevation.h"
#include "platform/fs/windows_error.h"
#include "platform/security/named_security.h"
#include "platform/security/security.h"
#include "platform/sim/fail_calls.h"
#include "platform/sim/machine_state.h"
#include "platform/token/token.h"

namespace torvex::platform::fs {
namespace {

// Reads errno when called, so nothing that may change it can stand between the failed call and
// this one.
std::unexpected<std::uint32_t> errno_failure() {
  return std::unexpected(win32_error_from_errno(errno));
}

std::optional<std::uint32_t> scripted_file_call(std::string_view call) {
  // Keeps the low 16 bits, so a script may give a whole HRESULT: 0x80070005 comes out as 5.
  if (auto code = sim::calls::failing(call)) return static_cast<std::uint32_t>(*code) & 0xFFFFu;
  return std::nullopt;
}

// The entries of the parent's DACL that a new folder inherits, as SDDL
// entries marked inherited: container-inherit entries apply to it (and
// propagate on unless no-propagate), object-inherit-only entries pass on to
// its files only.
std::string inherited_entries(const std::string& parent_sddl) {
  const auto dacl = parent_sddl.find("D:");
  if (dacl == std::string::npos) return "";
  std::string out;
  for (auto open = parent_sddl.find('(', dacl); open != std::string::npos;
       open = parent_sddl.find('(', open + 1)) {
    const auto close = parent_sddl.find(')', open);
    if (close == std::string::npos) break;
    const std::string ace = parent_sddl.substr(open + 1, close - open - 1);
    const auto first = ace.find(';');
    const auto second = ace.find(';', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string flags = ace.substr(first + 1, second - first - 1);
    const auto has = [&](std::string_view code) {
      // Flags are two-letter codes, so the scan moves in pairs; a plain search of "OICI" would
      // also find "IC" across two of them.
      for (std::size_t i = 0; i + 1 < flags.size(); i += 2) {
        if (flags.compare(i, 2, code) == 0) return true;
      }
      return false;
    };
    std::string child;
    if (has("CI")) {
      child = has("NP") ? "ID" : (has("OI") ? "OICIID" : "CIID");
    } else if (has("OI") && !has("NP")) {
      child = "OIIOID";
    } else {
      continue;
    }
    // Only the flags field changes: "A;OICI;FA;;;BA" becomes "(A;OICIID;FA;;;BA)". An entry with
    // OI alone becomes OIIOID, inherit-only, so it does not apply to the folder itself.
    out += "(" + ace.substr(0, first + 1) + child + ace.substr(second) + ")";
  }
  return out;
}

// "BA" is the SDDL alias for the built-in administrators. It also stands in when the user's SID
// cannot be read, so the descriptor text always has an owner.
std::string creator_owner() {
  if (elevation::is_elevated()) return "BA";
  auto token = token::current_process_token();
  if (!token) return "BA";
  const auto size = token::token_user_size(*token);
  auto sid = token::token_user(*token, size);
  auto text = sid ? security::sid_to_string(*sid) : std::unexpected(security::win32_error(87));
  return text ? *text : std::string("BA");
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it; the handle is left at -1 and its
// destructor does nothing.
int FileHandle::release() { return std::exchange(fd_, -1); }

Win32Result create_directory(const std::filesystem::path& path) {
  if (auto code = scripted_file_call("CreateDirectoryW")) return std::unexpected(*code);
  if (::mkdir(path.c_str(), 0755) != 0) {
    // Handled apart because the general mapping turns EEXIST into 80, the code create_new_file
    // returns for a name already taken.
    if (errno == EEXIST) return std::unexpected(183u);  // ERROR_ALREADY_EXISTS
    return errno_failure();
  }
  auto parent = security::get_named_security_info(path.parent_path());
  std::string parent_sddl;
  // A parent whose descriptor cannot be read or converted is no error: the new folder then
  // inherits no entries.
  if (parent) {
    if (auto text = security::security_descriptor_to_sddl(*parent)) parent_sddl = *text;
  }
  const auto owner = creator_owner();
  // For owner BA and a parent with "D:(A;OICI;FA;;;BA)" the text is
  // "O:BAG:BAD:AI(A;OICIID;FA;;;BA)".
  auto descriptor = security::sddl_to_security_descriptor("O:" + owner + "G:" + owner + "D:AI" +
                                                          inherited_entries(parent_sddl));
  if (!descriptor) return std::unexpected(security::kErrorInvalidSecurityDescr);
  return security::set_named_security_info(path, *descriptor);
}

std::expected<FileHandle, std::uint32_t> create_new_file(const std::filesystem::path& path) {
  if (auto code = scripted_file_call("CreateFileW")) return std::unexpected(*code);
  // O_EXCL refuses any existing name, a dangling link included, so the file written is one this
  // call made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return errno_failure();
  return FileHandle(fd);
}

Win32Result write_file(const FileHandle& file, std::span<const std::uint8_t> bytes) {
  if (auto code = scripted_file_call("WriteFile")) return std::unexpected(*code);
  while (!bytes.empty()) {
    const auto n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_failure();
    }
    // A write that takes no byte (a full disk, a file size limit) ends here.
    if (n == 0) return std::unexpected(112u);
    // Drops what was taken: if 6 of 10 bytes went, the next round offers the last 4. Empty input
    // succeeds without a write.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Win32Result flush_file_buffers(const FileHandle& file) {
  if (auto code = scripted_file_call("FlushFileBuffers")) return std::unexpected(*code);
  if (::fsync(file.fd()) != 0) return errno_failure();
  return {};
}

Win32Result move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto code = scripted_file_call("MoveFileExW")) return std::unexpected(*code);
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_failure();
  return {};
}

Win32Result move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto code = scripted_file_call("MoveFileExW")) return std::unexpected(*code);
  // The kernel checks and renames in one step; a separate existence test would leave a gap in
  // which a new target could be overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return std::unexpected(183u);  // ERROR_ALREADY_EXISTS
    return errno_failure();
  }
  return {};
}

Win32Result delete_at_restart(const std::filesystem::path& path) {
  // Shares its scripted name with both moves, so a scripted failure meets whichever of the three
  // runs next.
  if (auto code = scripted_file_call("MoveFileExW")) return std::unexpected(*code);
  // Stored as an absolute path, since the working folder may differ when the list is carried out.
  // Whether the file exists is not checked, and links are not resolved.
  const auto target = std::filesystem::absolute(path).lexically_normal().string();
  auto written = sim::machine::update(
      [&](sim::machine::Json& state) { state["pending_deletes"].items().emplace_back(target); });
  if (!written) return std::unexpected(5u);
  return {};
}

Win32Result delete_file(const std::filesystem::path& path) {
  if (auto code = scripted_file_call("DeleteFileW")) return std::unexpected(*code);
  // unlink removes a symbolic link itself, not its target, and refuses folders.
  if (::unlink(path.c_str()) != 0) return errno_failure();
  return {};
}

}  // namespace torvex::platform::fs
