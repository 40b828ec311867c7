/*
 * Puts the cloud clip commands into the dispatch table and turns their outcomes into replies. The
 * share command checks its headers, takes the rendered MP4 from the request body and works on the
 * blocking pool; the commands that need just a clip id go through one shared wrapper. Their
 * handlers return an empty Deferred, and the answer comes through a copied Reply. Completions hold
 * the catalog's shared pointer, because the cloud functions get the library by plain reference and
 * may finish after the handler has returned.
 */
#include "app/src/commands/cloud/share_commands.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/src/app/app_handle.h"
#include "app/src/auth/auth_state.h"
#include "app/src/commands/cloud/clip_addresses.h"
#include "app/src/commands/cloud/share_link.h"
#include "app/src/commands/cloud/unshare.h"
#include "app/src/commands/library/library_state.h"
#include "app/src/dispatch/headers.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"
#include "platform/clock/timer.h"

namespace torvex::commands::cloud {

namespace {

using commands::library::LibraryState;
using Catalog = std::shared_ptr<adapters::library::ClipLibrary>;

// Sends a value as JSON text. A value that can't be encoded rejects the reply with the encoder's
// error, so the request is answered on both paths.
template <typename T>
void answer_json(const dispatch::Reply& reply, const T& value) {
  auto text = json::to_text(value);
  if (!text) {
    reply.reject(text.error());
    return;
  }
  reply.resolve(std::move(*text));
}

// The polls of share requests that wait for another one. Never destroyed:
// a wait still pending at exit must not answer into a torn-down bridge, and
// its thread ends with the process.
platform::clock::Timer& share_poll_timer() {
  // The first call creates the timer; a function-local static is initialised once even when
  // several pool threads arrive together. Tasks should be short, as the timer serves every waiting
  // share.
  static auto* timer =
      new platform::clock::Timer([](platform::clock::Timer::Task task) { task(); });
  return *timer;
}

// A catalog-less program answers every clip command the same way.
bool have_catalog(const Catalog& catalog, const dispatch::Reply& reply) {
  if (catalog) return true;
  reply.reject("clip library is not available");
  return false;
}

// The commands that take a clip id and answer from a completion.
using ClipBody = std::function<void(app::AppHandle&, auth::AuthState&, const Catalog&,
                                    const std::string&, const dispatch::Reply&)>;

// Wraps a body that needs just a clip id. The body must see to it that the reply is answered: the
// wrapper adds no answer after it returns.
void add_clip_command(dispatch::CommandTable& table, std::string_view name, ClipBody body) {
  table.add(dispatch::command(
      name, dispatch::Mode::Async,
      [body = std::move(body)](app::AppHandle& app, const dispatch::Request& request,
                               const std::string& id, auth::AuthState& auth,
                               LibraryState& library) -> dispatch::Deferred {
        dispatch::Reply reply = request.reply;
        // A copy of the shared pointer, not a reference: the bodies copy it on into their
        // completions, and the library must stay alive until those have run.
        Catalog catalog = library.library;
        if (have_catalog(catalog, reply)) body(app, auth, catalog, id, reply);
        return {};
      },
      dispatch::app_handle(), dispatch::whole_request(), dispatch::arg<std::string>("id"),
      dispatch::managed<auth::AuthState>("auth"), dispatch::managed<LibraryState>("library")));
}

}  // namespace

// Checks run in the order body kind, clip id, width, height, and the first failure decides the
// text. The frame rate has no failure of its own here.
std::expected<ShareInput, std::string> read_share_input(const dispatch::Request& request) {
  if (!request.is_raw()) {
    return std::unexpected(
        std::string("cloud_share_clip_rendered: expected raw MP4 bytes in the body"));
  }
  ShareInput input;
  auto id = dispatch::header_value(request.headers, "x-clip-id");
  if (!id) {
    return std::unexpected(std::string("cloud_share_clip_rendered: missing x-clip-id header"));
  }
  input.clip_id = std::string(*id);
  // A header that is absent and one whose value doesn't parse as a 32-bit number both give
  // nullopt, so both are refused with the same text.
  auto number = [&](std::string_view name) -> std::optional<std::uint32_t> {
    auto value = dispatch::header_value(request.headers, name);
    return value ? dispatch::parse_u32_strict(*value) : std::nullopt;
  };
  auto width = number("x-width");
  if (!width) return std::unexpected(std::string("cloud_share_clip_rendered: missing x-width"));
  auto height = number("x-height");
  if (!height) return std::unexpected(std::string("cloud_share_clip_rendered: missing x-height"));
  input.width = *width;
  input.height = *height;
  input.fps = dispatch::header_fps(request.headers);
  return input;
}

void register_cloud_share_commands(dispatch::CommandTable& table) {
  using dispatch::command;
  using dispatch::managed;
  using dispatch::Mode;

  table.add(command(
      "cloud_share_clip_rendered", Mode::Async,
      [](app::AppHandle& app, const dispatch::Request& request, auth::AuthState& auth,
         LibraryState& library) -> std::expected<dispatch::Deferred, std::string> {
        // The checks run before the body is moved out and before the pool is used, so a bad
        // request fails at once with its own text.
        auto input = read_share_input(request);
        if (!input) return std::unexpected(std::move(input.error()));
        // The task owns the request; a render of hundreds of MiB is taken
        // from it rather than copied.
        auto bytes = std::move(const_cast<dispatch::RawBody&>(*request.raw()));
        dispatch::Reply reply = request.reply;
        // Set before the hand-over to the pool, so that a reply dropped without an answer still
        // ends in a rejection.
        reply.reject_when_dropped(std::string(kShareFailedText));
        // The lambda is mutable because the bytes and the input are moved out of its captures. The
        // auth state and the app are held by reference and must outlive the task.
        app.spawn_blocking([reply, input = std::move(*input), bytes = std::move(bytes), &auth, &app,
                            catalog = library.library]() mutable {
          if (!have_catalog(catalog, reply)) return;
          // Already on the blocking pool: the probe runs in place, and a
          // request waiting for another's share polls from the timer.
          ShareOptions options;
          // The timer's callback does no polling itself. A poll can turn into a complete upload,
          // so it goes back to the blocking pool and the timer stays free for other waits.
          options.pause = [&app](std::chrono::milliseconds delay, std::function<void()> then) {
            share_poll_timer().post_at(
                platform::clock::default_clock()->now_steady() + delay,
                [&app, then = std::move(then)]() mutable { app.spawn_blocking(std::move(then)); });
          };
          const std::string clip_id = input.clip_id;
          share_clip_from_bytes(
              auth, *catalog, clip_id, std::move(bytes), input.width, input.height, input.fps,
              std::move(options),
              [reply, clip_id, catalog](std::expected<records::LibraryClip, std::string> shared) {
                if (!shared) {
                  // The detailed error goes to the log and to stderr; the requester gets the fixed
                  // text only.
                  TORVEX_ERROR(kCloudLogTarget, "failed to create share link from rendered bytes",
                               log::display("clip_id", clip_id),
                               log::display("error", shared.error()));
                  std::string line = "failed to create rendered share link; clip_id=" + clip_id +
                                     "; error=" + shared.error() + "\n";
                  std::fwrite(line.data(), 1, line.size(), stderr);
                  std::fflush(stderr);
                  reply.reject(std::string(kShareFailedText));
                  return;
                }
                answer_json(reply, records::to_clip_record(*shared));
              });
        });
        return dispatch::Deferred{};
      },
      dispatch::app_handle(), dispatch::whole_request(), managed<auth::AuthState>("auth"),
      managed<LibraryState>("library")));

  add_clip_command(
      table, "cloud_unshare_clip",
      [](app::AppHandle&, auth::AuthState& auth, const Catalog& catalog, const std::string& id,
         const dispatch::Reply& reply) {
        // The completion doesn't read the catalog. It captures the pointer so that the library
        // passed by reference lives until the answer.
        unshare_clip(auth, *catalog, id,
                     [reply, id, catalog](std::expected<records::LibraryClip, std::string> done) {
                       if (!done) {
                         TORVEX_ERROR(kCloudLogTarget, "failed to unshare clip",
                                      log::display("clip_id", id),
                                      log::display("error", done.error()));
                         reply.reject(std::string(kUnshareFailedText));
                         return;
                       }
                       answer_json(reply, records::to_clip_record(*done));
                     });
      });
  add_clip_command(
      table, "cloud_clip_playback_url",
      [](app::AppHandle&, auth::AuthState& auth, const Catalog& catalog, const std::string& id,
         const dispatch::Reply& reply) {
        fetch_playback_url(
            auth, *catalog, id,
            [reply, catalog](std::expected<records::PlaybackResponse, std::string> done) {
              // Unlike share and unshare, the URL and thumbnail commands pass the error text on to
              // the requester unchanged.
              if (!done) return (void)reply.reject(std::move(done.error()));
              answer_json(reply, done->playback_url);
            });
      });
  add_clip_command(table, "cloud_clip_thumbnail_url",
                   [](app::AppHandle&, auth::AuthState& auth, const Catalog& catalog,
                      const std::string& id, const dispatch::Reply& reply) {
                     fetch_thumbnail_url(
                         auth, *catalog, id,
                         [reply, catalog](std::expected<std::string, std::string> done) {
                           if (!done) return (void)reply.reject(std::move(done.error()));
                           answer_json(reply, *done);
                         });
                   });
  add_clip_command(table, "cloud_fetch_thumbnail",
                   [](app::AppHandle& app, auth::AuthState& auth, const Catalog& catalog,
                      const std::string& id, const dispatch::Reply& reply) {
                     ThumbnailFetchOptions options;
                     // Lets the fetch put its blocking work on the app's pool; the app is captured
                     // by reference and must outlive those tasks.
                     options.blocking = [&app](std::function<void()> task) {
                       app.spawn_blocking(std::move(task));
                     };
                     fetch_cloud_thumbnail(
                         auth, *catalog, id,
                         [reply, catalog](std::expected<records::LibraryClip, std::string> done) {
                           if (!done) return (void)reply.reject(std::move(done.error()));
                           answer_json(reply, *done);
                         },
                         std::move(options));
                   });
}

}  // namespace torvex::commands::cloud
