#pragma once
// Scripted failures of the elevated-input stand-ins (process, token, Task
// Scheduler, pipe calls), by the Windows call's name: "OpenProcess",
// "ProcessIdToSessionId", "GetTokenInformation", "LookupAccountNameW",
// "CoCreateInstance", "Connect", "ITaskService::GetFolder", "GetFolder"
// (ITaskFolder's), "GetTask",
// "GetSecurityDescriptor", "get_Definition", "get_Enabled", "RunEx",
// "Refresh", "get_State", "CreateNamedPipeW", "GetNamedPipeClientProcessId",
// "QueryFullProcessImageNameW", "GetModuleFileNameW", "GetProcessTimes",
// "OpenProcessToken", "ReadFile" (a pipe client's read); the installer's
// "NewTask", "RegisterTaskDefinition", "CreateFolder", "DeleteFolder",
// "DeleteTask" (DeleteFolder and DeleteTask scripted with S_OK answer
// success and delete nothing), "GetFolders", "GetTasks", "GetInstances",
// "IRegisteredTask::get_State", "put_Enabled", "Stop", "SetFileSecurityW",
// "GetSecurityInfo", "CreateDirectoryW", "CreateFileW", "WriteFile",
// "FlushFileBuffers", "MoveFileExW" (renames and the delete at restart),
// "DeleteFileW", "CreateMutexW",
// "WaitForSingleObject", "ReleaseMutex". Values: "TokenUser.size" (the size
// TokenUser reports), "TokenUser.empty_sid" (a SID of no bytes). Thread-safe; in-process only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win32/error.h"

namespace torvex::platform::sim::calls {

/// The next `count` calls of `name` (every call when count is 0) fail with
/// `code`.
void fail(std::string name, win32::Hresult code, std::uint32_t count = 0);

/// The same, after the next `skip` calls of `name` have gone through.
void fail_after(std::string name, std::uint32_t skip, win32::Hresult code, std::uint32_t count = 0);

/// A scripted value for a call that returns one (for example the size that
/// "GetTokenInformation(TokenUser)" reports); none when unset.
void set_value(std::string name, std::int64_t value);
std::optional<std::int64_t> value(std::string_view name);

/// The failure due for this call of `name`, if any (counts it).
std::optional<win32::Hresult> failing(std::string_view name);

void reset();

}  // namespace torvex::platform::sim::calls
