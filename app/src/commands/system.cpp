/*
 * Fills the command table with the system commands: disk usage, showing a path in its folder,
 * opening a web address and writing a log entry for the interface. Each handler runs in Mode::Sync
 * and hands its arguments to one function in system, so the work itself is done there.
 */
#include "app/src/commands/system.h"

#include <optional>
#include <string>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/app/app_handle.h"
#include "app/src/system/disk_space.h"
#include "app/src/system/frontend_log.h"
#include "app/src/system/open_and_reveal.h"

namespace torvex::commands {

void register_system_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  using dispatch::optional_arg;

  // The default folder's volume, even while another storage location is active.
  table.add(command("disk_usage", Mode::Sync, [] {
    return system::disk_usage_of(adapters::recording::default_clips_dir());
  }));
  table.add(command(
      "reveal_in_folder", Mode::Sync,
      [](app::AppHandle&, const std::string& path) {
        return system::reveal_path_in_explorer(path);
      },
      dispatch::app_handle(), arg<std::string>("path")));
  table.add(command(
      "open_external_url", Mode::Sync,
      [](app::AppHandle&, const std::string& url) { return system::open_http_url(url); },
      dispatch::app_handle(), arg<std::string>("url")));
  // The argument entries must follow the order of the handler's parameters. Only context may be
  // left out of a call, which is why it arrives as an optional.
  table.add(command(
      "log_frontend", Mode::Sync,
      [](const std::string& level, const std::string& message,
         std::optional<std::string>& context) {
        system::write_frontend_log(level, message, context);
      },
      arg<std::string>("level"), arg<std::string>("message"),
      optional_arg<std::string>("context")));
}

}  // namespace torvex::commands
