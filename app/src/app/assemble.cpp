/*
 * Fills the shell's builder before the application is built. One function creates the state
 * objects and hands them over under fixed names; the other lists the shell services, in the order
 * the calls are written.
 */
#include "app/src/app/assemble.h"

#include <memory>

#include "app/src/adapters/recording/recording_adapter.h"
#include "app/src/app/context.h"
#include "app/src/app/managed_states.h"
#include "app/src/auth/auth_state.h"
#include "platform/known_folders/known_folders.h"

namespace torvex::app {

void register_managed_states(platform::shell::AppBuilder& builder,
                             std::function<void(std::function<void()>)> post) {
  auto state = std::make_shared<AppState>();
  state->recorder = adapters::recording::new_recording_adapter();
  builder.manage("AppState", std::move(state));
  builder.manage("HotkeyState", std::make_shared<HotkeyState>());
  // A sign-in finished in the browser after a restart still lands.
  std::filesystem::path flow_file;
  // An unknown folder is not an error here: flow_file then stays an empty path and AuthState is
  // registered all the same.
  if (auto local = platform::known_folders::app_local_data_dir()) {
    flow_file = *local / "pending-sign-in.json";
  }
  // The caller's post is moved into the options, so it is empty after this statement; the earlier
  // states do not use it.
  builder.manage("AuthState", std::make_shared<auth::AuthState>(auth::AuthOptions{
                                  .post = std::move(post),
                                  .built_in_base = std::string(built_in_api_base()),
                                  .flow_file = std::move(flow_file)}));
  builder.manage("StorageMoveState", std::make_shared<StorageMoveState>());
}

void add_shell_services(platform::shell::AppBuilder& builder) {
  builder.add_service("single-instance");
  builder.add_service("clipboard");
  builder.add_service("dialogs");
  builder.add_service("process");
  builder.add_service("updater");
  builder.add_service("deep-link");
  builder.add_service("opener");
  builder.add_service("notifications");
  builder.add_service("global-shortcut");
  builder.add_service("autostart", {"--minimized"});
}

}  // namespace torvex::app
