#pragma once
// Elevated helper launches: one administrator prompt at a time, the helper
// waited for with deadlines, every outcome a text for the commands; and the
// two lookups they need. Private to input_host sources (Asio inside).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/src/input_host/awaiting.h"
#include "app/src/input_host/controller.h"

namespace torvex::input_host {

inline constexpr auto kLaunchLimit = std::chrono::seconds(125);
inline constexpr auto kHelperExitLimit = std::chrono::seconds(120);
inline constexpr const char* kBootstrapFileName = "torvex-input-bootstrap.exe";
inline constexpr const char* kShippedCollectorFileName = "torvex-input-host.exe";

/// Runs `program` elevated with `arguments` and waits for its exit, at
/// most 125 s as the caller sees it.
net::awaitable<TextResult<void>> run_elevated_helper(app::AppHandle& app, std::string program,
                                                     std::string arguments, std::string kind);

/// The blocking half: prompt, start, wait, exit code. Clears `pending`
/// unless the helper outlived its 120 s.
TextResult<void> elevated_launch_and_wait(const SessionPorts& ports, const std::string& program,
                                          const std::string& arguments, std::string_view kind,
                                          const std::shared_ptr<std::atomic<bool>>& pending);

/// The folder of the programs shipped with the application: the folder of
/// this program, or TORVEX_RESOURCE_DIR when set.
TextResult<std::filesystem::path> resource_folder();

/// `file_name` in the resource folder, which must be a regular file.
TextResult<std::filesystem::path> shipped_helper_path(std::string_view file_name);

/// This process's creation time as a FILETIME value.
TextResult<std::uint64_t> process_creation_filetime();

}  // namespace torvex::input_host
