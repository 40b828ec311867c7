#include "app/src/commands/transcribe/transcribe_commands.h"

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "app/src/app/app_handle.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/commands/transcribe/model_download.h"
#include "app/src/commands/transcribe/model_files.h"
#include "app/src/dispatch/headers.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"

namespace torvex::commands::transcribe {

namespace {

constexpr std::string_view kTranscribeTarget = "torvex::transcribe";

using caption_jobs::Acquired;
using caption_jobs::CaptionJobGuard;
using caption_jobs::CaptionJobRegistry;
using dispatch::Reply;

caption_jobs::Poster worker_pool(app::AppHandle& app) {
  return [&app](std::function<void()> task) { app.spawn(std::move(task)); };
}

void answer_path(const Reply& reply, const std::filesystem::path& path) {
  auto text = json::to_text(dispatch::utf8_lossy(path.string()));
  if (!text) return void(reply.reject(std::move(text.error())));
  reply.resolve(std::move(*text));
}

// Runs with the guard held; the guard ends with the last copy of `guard`.
void ensure_with_guard(app::AppHandle& app, std::shared_ptr<CaptionJobGuard> guard,
                       const Reply& reply) {
  auto path = whisper_model_path();
  if (!path) return void(reply.reject(std::move(path.error())));
  ModelPin pin = model_pin(kWhisperModelFile);
  if (!pin.configured()) return void(reply.reject(not_configured_text(kWhisperModelFile)));
  if (!model_file_is_valid(*path, kWhisperModelMinSize, pin.sha256)) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    TORVEX_INFO(kTranscribeTarget, "downloading whisper caption model",
                log::display("revision", pin.revision));
    DownloadRequest request{pin.url(),
                            *path,
                            pin.sha256,
                            pin.size,
                            std::string(kWhisperProgressEvent),
                            kWhisperModelMinSize,
                            guard->cancel_flag()};
    download_model_file(app, std::move(request),
                        [guard, reply, destination = *path](std::expected<void, std::string> got) {
                          if (!got) return void(reply.reject(std::move(got.error())));
                          if (guard->cancelled()) {
                            return void(reply.reject(std::string(caption_jobs::kCancelledText)));
                          }
                          answer_path(reply, destination);
                        });
    return;
  }
  if (guard->cancelled()) return void(reply.reject(std::string(caption_jobs::kCancelledText)));
  answer_path(reply, *path);
}

dispatch::Deferred ensure_whisper_model(app::AppHandle& app, const std::string& job_id,
                                        const dispatch::Request& request) {
  CaptionJobRegistry::global().acquire(
      job_id, worker_pool(app), [&app, reply = request.reply](Acquired acquired) {
        if (!acquired) return void(reply.reject(std::move(acquired.error())));
        ensure_with_guard(app, std::make_shared<CaptionJobGuard>(std::move(*acquired)), reply);
      });
  return {};
}

}  // namespace

void register_transcribe_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  table.add(command("ensure_whisper_model", Mode::Async, ensure_whisper_model,
                    dispatch::app_handle(), arg<std::string>("jobId"), dispatch::whole_request()));
}

}  // namespace torvex::commands::transcribe
