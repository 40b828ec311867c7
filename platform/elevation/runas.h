#pragma once
// Stand-in for ShellExecuteExW with the verb "runas": a program started
// with administrator rights once the user approves the prompt. The prompt
// stays open until platform/sim/elevation.h answers it (tests, or the
// headless shell's "/shell/uac-prompt"); nothing runs elevated without
// that answer. An approved program is started directly (its argument line
// split at single spaces, never through a shell), in its parent folder,
// with this process's environment, and its token record (this process's
// SID and session, elevated) is written before it runs. Blocking.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/process/process.h"
#include "platform/win32/error.h"

namespace torvex::platform::elevation {

inline constexpr std::uint32_t kErrorCancelled = 1223;  // 0x800704C7 as an HRESULT
inline constexpr std::uint32_t kErrorAccessDisabledByPolicy = 1260;

/// What the shell call ends with.
struct RunasFailure {
  enum class Step { ComInit, NoParent, Prompt, NoHandle } step = Step::Prompt;
  win32::Error error;
};

/// CoInitializeEx, the prompt, the start: the started program's handle.
std::expected<process::ProcessHandle, RunasFailure> shell_execute_runas(
    const std::string& program, const std::string& arguments);

/// GetExitCodeProcess of a started program (which must have exited).
std::expected<std::uint32_t, win32::Error> exit_code(const process::ProcessHandle& process);

}  // namespace torvex::platform::elevation
