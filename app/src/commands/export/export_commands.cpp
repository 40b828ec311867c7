#include "app/src/commands/export/export_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "app/src/commands/export/export_audio.h"
#include "app/src/commands/export/export_save.h"
#include "app/src/commands/export/media_import.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/json/codec.h"

namespace torvex::commands::exporting {

namespace {

// Exports and imports can be large: they are written on the blocking pool,
// so neither the main loop (window, tray) nor a network worker waits on the
// disk. The answer is the one the body gives, sent when it is done.
template <typename Work>
dispatch::Deferred answer_from_blocking_pool(const app::AppHandle& app,
                                             const dispatch::Reply& reply, Work work) {
  app.spawn_blocking([reply, work = std::move(work)]() mutable {
    std::expected<std::string, std::string> done = work();
    if (!done) return (void)reply.reject(std::move(done.error()));
    auto text = json::to_text(*done);
    if (!text) return (void)reply.reject(std::move(text.error()));
    reply.resolve(std::move(*text));
  });
  return {};
}

}  // namespace

void register_export_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;
  using library::LibraryState;

  table.add(command(
      "save_exported_clip", Mode::Async,
      [](app::AppHandle& app, LibraryState& library, const dispatch::Request& request) {
        // The task owns the request; an export of hundreds of MiB is taken
        // from it rather than copied.
        auto owned = std::make_shared<dispatch::Request>(dispatch::Request{
            request.name, std::move(const_cast<dispatch::Request&>(request).payload),
            request.headers, request.reply});
        return answer_from_blocking_pool(
            app, request.reply, [&library, owned] { return store_exported_clip(library, *owned); });
      },
      dispatch::app_handle(), managed<LibraryState>("library"), dispatch::whole_request()));
  table.add(command(
      "import_editor_media", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, const std::string& src_path) {
        return answer_from_blocking_pool(app, request.reply,
                                         [src_path] { return import_media_file(src_path); });
      },
      dispatch::app_handle(), dispatch::whole_request(), arg<std::string>("srcPath")));
  table.add(command(
      "encode_export_audio", Mode::Async,
      [](const dispatch::Request& request) { return encode_export_audio(request); },
      dispatch::whole_request()));
}

}  // namespace torvex::commands::exporting
