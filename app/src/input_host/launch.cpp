#include "app/src/input_host/launch.h"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "platform/process/process.h"

namespace torvex::input_host {

TextResult<void> elevated_launch_and_wait(const SessionPorts& ports, const std::string& program,
                                          const std::string& arguments, std::string_view kind,
                                          const std::shared_ptr<std::atomic<bool>>& pending) {
  auto handle = ports.shell_execute_elevated(program, arguments);
  if (!handle) {
    pending->store(false);
    return std::unexpected(std::move(handle.error()));
  }
  // A helper that outlives its deadline keeps the flag: no second prompt
  // while it may still be changing the installation.
  if (auto waited = ports.wait_process_exit(*handle, kHelperExitLimit); !waited) return waited;
  pending->store(false);
  auto code = ports.exit_code(*handle);
  if (!code) return std::unexpected(std::move(code.error()));
  if (*code != 0) {
    return std::unexpected("protected helper " + std::string(kind) + " failed (exit " +
                           std::to_string(*code) + ")");
  }
  return {};
}

net::awaitable<TextResult<void>> run_elevated_helper(app::AppHandle& app, std::string program,
                                                     std::string arguments, std::string kind) {
  auto& control = controller(app);
  auto pending = control.install_pending();
  if (pending->exchange(true)) {
    co_return std::unexpected(std::string("helper installation is already pending"));
  }
  auto done = start_blocking<void>(
      app, [ports = control.ports(), program, arguments, kind, pending]() -> TextResult<void> {
        return elevated_launch_and_wait(ports, program, arguments, kind, pending);
      });
  auto result =
      co_await await_cell<void>(done, control.timers(), kLaunchLimit, "task failed: never ran");
  if (!result) {
    co_return std::unexpected("administrator " + kind +
                              " is still pending; finish its prompt before retrying");
  }
  co_return std::move(*result);
}

TextResult<std::filesystem::path> resource_folder() {
  if (const char* dir = std::getenv("TORVEX_RESOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot resolve the resource folder: " + ec.message());
  return exe.parent_path();
}

TextResult<std::filesystem::path> shipped_helper_path(std::string_view file_name) {
  auto folder = resource_folder();
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto path = *folder / std::string(file_name);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return std::unexpected("bundled helper component is missing: " + std::string(file_name));
  }
  return path;
}

TextResult<std::uint64_t> process_creation_filetime() {
  auto time = platform::process::creation_time(platform::process::current_process_id());
  if (!time) return std::unexpected(time.error().text());
  return *time;
}

}  // namespace torvex::input_host
