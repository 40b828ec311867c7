#pragma once
// Stand-in for the file calls whose failures callers must handle: creating a
// folder, writing a whole file durably, and the crash-safe replacing move
// (MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH),
// done as fsync of the file, rename(2) and fsync of the folder. Each step can
// be made to fail with a chosen errno through platform/sim/fs.h.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvex::platform::fs {

struct Error {
  int code = 0;         // errno
  std::string message;  // the text callers show, as each call documents
};

/// Creates `dir` with any missing parents (nothing to do when it exists).
/// Error message: the I/O text (io_error_text).
std::expected<void, Error> create_folders(const std::filesystem::path& dir);

/// Like create_folders, but every folder it creates is mode 0700 whatever
/// the umask: folders holding the token, logs and settings are the user's.
std::expected<void, Error> create_private_folders(const std::filesystem::path& dir);

/// Removes the files in `dir` named "<base>.<middle>.tmp" whose middle
/// passes `middle_ok`: what a write ending in a rename leaves when the
/// process dies between the two. Returns how many went.
std::size_t remove_temporaries(const std::filesystem::path& dir, std::string_view base,
                               bool (*middle_ok)(std::string_view));

/// Middle-part tests for remove_temporaries.
bool all_digits(std::string_view text);
/// "<pid>-<n>": the temporaries of replace_file_contents.
bool replace_temp_middle(std::string_view text);
/// A UUID in its 36-character text form.
bool uuid_text(std::string_view text);

/// Writes `bytes` to `path`, creating or truncating it, and flushes the file
/// to disk before returning. Error message: the I/O text.
std::expected<void, Error> write_file_durably(const std::filesystem::path& path,
                                              std::string_view bytes);

/// A file written piece by piece (a download) and flushed to disk at the
/// end, with the same failure points as write_file_durably. Owned by one
/// thread at a time.
class FileWriter {
 public:
  /// Creates or truncates `path`. Error message: the I/O text.
  static std::expected<FileWriter, Error> create(const std::filesystem::path& path);
  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&&) = delete;
  ~FileWriter();

  std::expected<void, Error> write(std::string_view bytes);
  /// Flushes the file to disk and closes it.
  std::expected<void, Error> finish();

 private:
  explicit FileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  // Written bytes not yet handed to the disk's write-back.
  std::uint64_t written_ = 0;
  std::uint64_t handed_ = 0;
};

/// Moves `from` onto `to`, replacing `to` atomically: a reader sees the whole
/// old or the whole new file. Returns once the file and the folder entry are
/// on disk. Error message: the Windows form (windows_error_text).
std::expected<void, Error> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to);

/// Replaces the contents of `path` so that a crash or a full disk leaves the
/// whole old bytes or the whole new ones: writes a temporary file beside it,
/// flushes it and renames it over `path`; the temporary file is removed on
/// failure. Error message: the text of the step that failed.
std::expected<void, Error> replace_file_contents(const std::filesystem::path& path,
                                                 std::string_view bytes);

/// Copies the file `from` to `to`, which must not exist yet; a copy that
/// fails part-way is removed. Error message: the I/O text.
std::expected<void, Error> copy_to_new_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to);

struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // free on the volume, not the caller's quota
};

/// Size and free space of the volume holding the existing `path`
/// (GetDiskFreeSpaceExW). Error message: the Windows form.
std::expected<VolumeSpace, Error> volume_space(const std::filesystem::path& path);

/// Deletes a file; a failure is ignored (clean-up after another error).
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace torvex::platform::fs
