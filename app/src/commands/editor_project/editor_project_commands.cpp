/*
 * Binds three command names to the project file functions. Each handler only forwards its
 * arguments and returns the callee's result as its own, so id checks, file access and error texts
 * all stay in one place behind it.
 */
#include "app/src/commands/editor_project/editor_project_commands.h"

#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/commands/editor_project/project_files.h"

namespace torvex::commands::editor_project {

void register_editor_project_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;

  table.add(command(
      "load_editor_project", Mode::Sync,
      [](app::AppHandle& app, const std::string& clip_id) {
        return read_editor_project(app, clip_id);
      },
      dispatch::app_handle(), arg<std::string>("clipId")));
  // The "json" argument arrives as plain text and is passed on unparsed; its content matters only
  // to whoever loads it again.
  table.add(command(
      "save_editor_project", Mode::Sync,
      [](app::AppHandle& app, const std::string& clip_id, const std::string& text) {
        return write_editor_project(app, clip_id, text);
      },
      dispatch::app_handle(), arg<std::string>("clipId"), arg<std::string>("json")));
  table.add(command(
      "discard_editor_project", Mode::Sync,
      [](app::AppHandle& app, const std::string& clip_id, bool quarantine) {
        return discard_saved_editor_project(app, clip_id, quarantine);
      },
      dispatch::app_handle(), arg<std::string>("clipId"), arg<bool>("quarantine")));
}

}  // namespace torvex::commands::editor_project
