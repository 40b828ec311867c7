/*
 * Registers the commands that download a clip, download all missing synced clips, or prepare a
 * preview. Each handler passes its body to the blocking pool, where the catalog is checked before
 * the work starts. The bodies build their options from the app handle, so later file work returns
 * to the same pool, and the result reaches the reply through one shared kind of continuation.
 * `app` and `auth` are captured by reference and must outlive running downloads, while the catalog
 * is kept alive by shared pointers.
 */
#include "app/src/commands/cloud/download_commands.h"

#include <memory>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/cloud/clip_download.h"
#include "app/src/commands/cloud/preview_cache.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/json/codec.h"

namespace torvex::commands::cloud {

namespace {

using commands::library::LibraryState;
using Catalog = std::shared_ptr<adapters::library::ClipLibrary>;

// The answer of a continuation, as JSON; the catalog stays alive until then.
template <typename T>
Done<T> answer_with(dispatch::Reply reply, Catalog catalog) {
  // Holding `catalog` here matters although the body never reads it: the download functions work
  // on a plain reference to the library, and this continuation is what lives as long as they do.
  return [reply = std::move(reply), catalog = std::move(catalog)](std::expected<T, std::string> r) {
    if (!r) return (void)reply.reject(std::move(r.error()));
    // A result that can't be written as JSON rejects the reply, so the caller gets an answer in
    // that case too.
    auto text = json::to_text(*r);
    if (!text) return (void)reply.reject(std::move(text.error()));
    reply.resolve(std::move(*text));
  };
}

// Gives downloads the program's limits and sends their completion work to the blocking pool.
// Without `blocking`, the flush, the rename and the catalog update would run on the transfer
// thread.
DownloadOptions app_download_options(const app::AppHandle& app) {
  DownloadOptions options;
  options.limits = download_limits();
  // Holds a reference to `app`, and the options are copied and moved along the whole download, so
  // the handle must stay valid until the last task has been spawned.
  options.blocking = [&app](std::function<void()> task) { app.spawn_blocking(std::move(task)); };
  return options;
}

// Each body starts on the blocking pool: catalog reads and file checks come
// before the first request.
template <typename Body>
dispatch::Deferred on_blocking_pool(app::AppHandle& app, const dispatch::Request& request,
                                    LibraryState& library, Body body) {
  dispatch::Reply reply = request.reply;
  // Set before the task is spawned, so a task or continuation that is dropped unanswered still
  // ends the request with a text.
  reply.reject_when_dropped("the download was interrupted");
  // The shared pointer is copied before the task is queued; a null one is answered inside the
  // task, and `body` can rely on having a catalog.
  app.spawn_blocking([reply, body = std::move(body), catalog = library.library]() mutable {
    if (!catalog) return (void)reply.reject("clip library is not available");
    body(reply, catalog);
  });
  return {};
}

}  // namespace

void register_cloud_download_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::managed;
  using dispatch::Mode;
  // `id` is captured by value in the body, since the handler's reference to it may be gone when
  // the pool runs the task.
  table.add(dispatch::command(
      "cloud_download_clip", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, const std::string& id,
         auth::AuthState& auth, LibraryState& library) {
        return on_blocking_pool(app, request, library,
                                [&app, &auth, id](const dispatch::Reply& reply, Catalog catalog) {
                                  // The empty first member leaves `clips_dir` unset, which selects
                                  // the default clips folder.
                                  ClipDownloadOptions options{{}, app_download_options(app)};
                                  download_cloud_clip_to_library(
                                      auth, *catalog, id,
                                      answer_with<records::LibraryClip>(reply, catalog),
                                      std::move(options));
                                });
      },
      dispatch::app_handle(), dispatch::whole_request(), arg<std::string>("id"),
      managed<auth::AuthState>("auth"), managed<LibraryState>("library")));
  // Takes no id: the clips are picked from the catalog when the task runs. One reply covers the
  // whole queue, so it arrives after the last download or at the first failure.
  table.add(dispatch::command(
      "cloud_migrate_synced_to_local", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, auth::AuthState& auth,
         LibraryState& library) {
        return on_blocking_pool(
            app, request, library, [&app, &auth](const dispatch::Reply& reply, Catalog catalog) {
              ClipDownloadOptions options{{}, app_download_options(app)};
              // The same options serve each download of the queue in turn.
              migrate_synced_to_local(
                  auth, *catalog, answer_with<std::vector<records::LibraryClip>>(reply, catalog),
                  std::move(options));
            });
      },
      dispatch::app_handle(), dispatch::whole_request(), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));
  table.add(dispatch::command(
      "cloud_prepare_clip_preview", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, const std::string& id,
         auth::AuthState& auth, LibraryState& library) {
        return on_blocking_pool(app, request, library,
                                [&app, &auth, id](const dispatch::Reply& reply, Catalog catalog) {
                                  // Unlike the other two commands, this one sets up pruning
                                  // besides the download and answers with a string instead of clip
                                  // records.
                                  PreviewOptions options;
                                  options.download = app_download_options(app);
                                  // Pruning is passed in as a callback, so the preview code
                                  // chooses the moment and the path to keep, while the app handle
                                  // stays on this side.
                                  options.start_prune = [&app](std::filesystem::path keep) {
                                    start_cloud_preview_prune(app, std::move(keep));
                                  };
                                  prepare_cloud_preview(auth, *catalog, id,
                                                        answer_with<std::string>(reply, catalog),
                                                        std::move(options));
                                });
      },
      dispatch::app_handle(), dispatch::whole_request(), arg<std::string>("id"),
      managed<auth::AuthState>("auth"), managed<LibraryState>("library")));
}

}  // namespace torvex::commands::cloud
