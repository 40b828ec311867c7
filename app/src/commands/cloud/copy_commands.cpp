/*
 * Connects three clip-copy commands to the functions that do their work and turns each result into
 * a JSON reply. Each handler returns an empty Deferred and answers later through its own copy of
 * the request's reply. Removing a local copy is file work and goes to the blocking pool, while the
 * two cloud commands start from the handler and finish in a callback. All three hold a shared
 * pointer to the catalog until their answer, because the functions they call take the library by
 * plain reference.
 */
#include "app/src/commands/cloud/copy_commands.h"

#include <memory>
#include <string>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/cloud/clip_copies.h"
#include "app/src/commands/cloud/library_restore.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/json/codec.h"

namespace torvex::commands::cloud {

namespace {

using commands::library::LibraryState;

// Sends one result as exactly one reply: the error text of a failed operation, the error text of a
// failed conversion to JSON, or the JSON itself.
template <typename T>
void answer(const dispatch::Reply& reply, std::expected<T, std::string> done) {
  if (!done) {
    reply.reject(std::move(done.error()));
    return;
  }
  auto text = json::to_text(*done);
  if (!text) {
    reply.reject(std::move(text.error()));
    return;
  }
  reply.resolve(std::move(*text));
}

// A catalog-less program answers every clip command the same way.
bool have_catalog(const LibraryState& library, const dispatch::Reply& reply) {
  // On false the reply has already been rejected, so the caller must return without answering
  // again.
  if (library.library) return true;
  reply.reject("clip library is not available");
  return false;
}

}  // namespace

void register_cloud_copy_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;

  // Only the catalog: it works signed out.
  table.add(command(
      "cloud_remove_local_copy", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, const std::string& id,
         LibraryState& library) -> dispatch::Deferred {
        dispatch::Reply reply = request.reply;
        // Set before the task is handed over, so it also covers a task that is dropped without
        // having run.
        reply.reject_when_dropped("removing the local copy was interrupted");
        // The shared pointer is copied here, on the handler's side; the task then works without
        // touching `LibraryState` again.
        app.spawn_blocking([reply, id, catalog = library.library] {
          if (!catalog) {
            reply.reject("clip library is not available");
            return;
          }
          // Runs to its end inside this task, so no callback is needed to keep the catalog.
          answer(reply, remove_local_copy(*catalog, id));
        });
        return {};
      },
      dispatch::app_handle(), dispatch::whole_request(), arg<std::string>("id"),
      managed<LibraryState>("library")));

  table.add(command(
      "cloud_delete_remote_clip", Mode::Async,
      [](const dispatch::Request& request, const std::string& id, auth::AuthState& auth,
         LibraryState& library) -> dispatch::Deferred {
        dispatch::Reply reply = request.reply;
        if (!have_catalog(library, reply)) return {};
        // This copy also goes into the callback below. Without it the library could be destroyed
        // while the request is still running, leaving `delete_remote_clip` with a dangling
        // reference.
        auto catalog = library.library;
        delete_remote_clip(auth, *catalog, id,
                           [reply, catalog](std::expected<records::LibraryClip, std::string> done) {
                             answer(reply, std::move(done));
                           });
        return {};
      },
      dispatch::whole_request(), arg<std::string>("id"), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));

  table.add(command(
      "cloud_restore_library", Mode::Async,
      [](const dispatch::Request& request, auth::AuthState& auth,
         LibraryState& library) -> dispatch::Deferred {
        dispatch::Reply reply = request.reply;
        if (!have_catalog(library, reply)) return {};
        auto catalog = library.library;
        // The restore answers with a list of clips, so `answer` writes a JSON array here. As with
        // the remote delete, the captured `catalog` holds the library until the callback is gone.
        restore_cloud_library(
            auth, *catalog,
            [reply, catalog](std::expected<std::vector<records::LibraryClip>, std::string> done) {
              answer(reply, std::move(done));
            });
        return {};
      },
      dispatch::whole_request(), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));
}

}  // namespace torvex::commands::cloud
