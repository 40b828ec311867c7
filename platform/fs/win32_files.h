#pragma once
// Stand-ins for the Win32 file calls the helper installer makes:
// CreateDirectoryW without security attributes, CreateFileW with
// CREATE_NEW, WriteFile, FlushFileBuffers, MoveFileExW and DeleteFileW.
// A delete put off until the restart goes on the machine's pending-delete
// list ("pending_deletes" in platform/sim/machine_state.h);
// platform::sim::simulate_restart carries it out.
// CREATE_NEW is O_CREAT|O_EXCL|O_NOFOLLOW, the flush fsync(2), the
// replacing move rename(2). A new folder gets a descriptor the way Windows
// gives one: owned by the creating token (Administrators when elevated,
// else the user), the parent's inheritable entries inherited, not
// protected. Errors are Win32 codes; each call can be scripted to fail by
// its name through platform/sim/fail_calls.h.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace torvex::platform::fs {

using Win32Result = std::expected<void, std::uint32_t>;

Win32Result create_directory(const std::filesystem::path& path);

/// An open file handle; closed when dropped.
class FileHandle {
 public:
  explicit FileHandle(int fd = -1) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  ~FileHandle();
  int fd() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

/// CreateFileW(GENERIC_WRITE, share all, CREATE_NEW).
std::expected<FileHandle, std::uint32_t> create_new_file(const std::filesystem::path& path);
/// WriteFile until every byte is written.
Win32Result write_file(const FileHandle& file, std::span<const std::uint8_t> bytes);
Win32Result flush_file_buffers(const FileHandle& file);
/// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING).
Win32Result move_file_replace(const std::filesystem::path& from, const std::filesystem::path& to);
/// MoveFileExW(from, to, 0): a rename that fails when `to` exists; the
/// running program's own file may be renamed.
Win32Result move_file(const std::filesystem::path& from, const std::filesystem::path& to);
/// MoveFileExW(path, NULL, MOVEFILE_DELAY_UNTIL_REBOOT).
Win32Result delete_at_restart(const std::filesystem::path& path);
/// DeleteFileW.
Win32Result delete_file(const std::filesystem::path& path);

}  // namespace torvex::platform::fs
