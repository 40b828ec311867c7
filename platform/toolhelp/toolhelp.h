#pragma once
// Stand-in for the Toolhelp process snapshot (CreateToolhelp32Snapshot with
// TH32CS_SNAPPROCESS, Process32FirstW/NextW), read from the real /proc. The
// executable name is the base name of /proc/<pid>/exe, or `comm` when that
// link is unreadable; the ids come from /proc/<pid>/stat.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::toolhelp {

/// PROCESSENTRY32W, the fields the callers read.
struct ProcessEntry {
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
  /// szExeFile: UTF-16, invalid UTF-8 of the name replaced by U+FFFD.
  std::u16string exe_file;
};

/// A taken snapshot; walked with first() then next() until they fail.
class ProcessSnapshot {
 public:
  explicit ProcessSnapshot(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
  /// Process32FirstW; nullopt when the snapshot is empty.
  std::optional<ProcessEntry> first();
  /// Process32NextW; nullopt (ERROR_NO_MORE_FILES) after the last.
  std::optional<ProcessEntry> next();

 private:
  std::vector<ProcessEntry> entries_;
  std::size_t at_ = 0;
};

/// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0). An error with code 0 is
/// an invalid handle returned without an error.
std::expected<ProcessSnapshot, win32::Error> create_process_snapshot();

}  // namespace torvex::platform::toolhelp

namespace torvex::platform::sim::toolhelp {

/// The next snapshots fail with `code` (0: invalid handle, no error);
/// nullopt lets them through.
void fail_snapshot(std::optional<platform::win32::Hresult> code);
void reset();

}  // namespace torvex::platform::sim::toolhelp
