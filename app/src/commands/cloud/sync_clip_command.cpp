/*
 * Registers the command that uploads one library clip and answers with the updated record as JSON.
 * The handler only hands the work to the blocking pool and returns an empty Deferred; the pool
 * task later settles the reply with the clip or the first error text.
 */
#include "app/src/commands/cloud/sync_clip_command.h"

#include <memory>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/cloud/library_upload.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/json/codec.h"

namespace torvex::commands::cloud {

void register_cloud_clip_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  table.add(command(
      "cloud_sync_clip", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, const std::string& id,
         auth::AuthState& auth, commands::library::LibraryState& library) -> dispatch::Deferred {
        // The upload waits on the network and the re-encode: a blocking-pool
        // task does, no worker.
        dispatch::Reply reply = request.reply;
        // Settles the call even if the task is dropped without answering.
        reply.reject_when_dropped("cloud sync was interrupted");
        // The id and the catalog pointer are copied because the handler may return before the task
        // runs; auth is held by reference and must outlive the task.
        app.spawn_blocking([reply, id, &auth, catalog = library.library] {
          if (!catalog) {
            reply.reject("clip library is not available");
            return;
          }
          auto synced = sync_library_clip(auth, *catalog, id, {});
          if (!synced) {
            reply.reject(synced.error());
            return;
          }
          auto text = json::to_text(*synced);
          if (!text) {
            reply.reject(text.error());
            return;
          }
          reply.resolve(std::move(*text));
        });
        return {};
      },
      dispatch::app_handle(), dispatch::whole_request(), arg<std::string>("id"),
      managed<auth::AuthState>("auth"), managed<commands::library::LibraryState>("library")));
}

}  // namespace torvex::commands::cloud
