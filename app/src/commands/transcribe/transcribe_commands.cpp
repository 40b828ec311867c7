/*
 * Serves two asynchronous commands: one makes sure the caption model is on disk and answers its
 * path, the other turns raw PCM samples into timed words. Both first acquire a guard for the
 * caller's job from the shared registry, and the real work starts in the acquire callback. The
 * guard then travels with the work, into the download callback or the blocking task, and its
 * cancel flag goes along to stop it. The handlers return an empty Deferred, and the outcome is
 * sent through a copy of the request's Reply. Transcription does not download anything, so the
 * model has to be in place beforehand.
 */
#include "app/src/commands/transcribe/transcribe_commands.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/commands/transcribe/model_download.h"
#include "app/src/commands/transcribe/model_files.h"
#include "app/src/commands/transcribe/raw_pcm.h"
#include "app/src/commands/transcribe/transcription.h"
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

// Bytes in the path that are not UTF-8 are replaced, since the answer is a JSON string. Such a
// path may therefore differ from the one on disk.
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
  // Comes before the file is looked at, so a build without a pin does not delete a model that is
  // already there.
  if (!pin.configured()) return void(reply.reject(not_configured_text(kWhisperModelFile)));
  if (!model_file_is_valid(*path, kWhisperModelMinSize, pin.sha256)) {
    // Clears away a file that failed the check. A missing file is the usual case on first use and
    // is no error for remove; other failures are ignored and the download goes ahead.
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
    // The callback can run after this function has returned, so it holds its own copies of the
    // guard, the reply and the destination. Holding the guard keeps the job registered until the
    // download has ended.
    download_model_file(app, std::move(request),
                        [guard, reply, destination = *path](std::expected<void, std::string> got) {
                          if (!got) return void(reply.reject(std::move(got.error())));
                          // A cancel can arrive after the last byte. The caller then gets the
                          // cancel text, but the finished file is not removed here, so a later
                          // call can use it.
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
  // The reply is copied because the request does not outlive this call. The app is held by
  // reference and must still exist when the guard is granted.
  CaptionJobRegistry::global().acquire(
      job_id, caption_worker_pool(app), [&app, reply = request.reply](Acquired acquired) {
        if (!acquired) return void(reply.reject(std::move(acquired.error())));
        ensure_with_guard(app, std::make_shared<CaptionJobGuard>(std::move(*acquired)), reply);
      });
  return {};
}

constexpr std::string_view kMissingHeaderText = "transcribe_pcm: missing x-caption-job header";
constexpr std::string_view kNotRawText =
    "transcribe_pcm: expected raw f32 PCM bytes in the request body";
constexpr std::string_view kIncompleteText = "transcribe_pcm: expected complete f32 PCM samples";
constexpr std::string_view kNonFiniteText = "transcribe_pcm: PCM contains non-finite samples";
constexpr std::string_view kModelMissingText =
    "transcribe_pcm: whisper model is not downloaded or failed integrity validation";

using Payload = std::variant<json::Value, dispatch::RawBody>;

// Runs with the guard held: every refusal here ends it before answering.
void transcribe_with_guard(app::AppHandle& app, CaptionJobGuard guard, Payload& payload,
                           const Reply& reply) {
  auto* body = std::get_if<dispatch::RawBody>(&payload);
  if (body == nullptr) return void(reply.reject(std::string(kNotRawText)));
  // A sample takes four bytes, so 6 bytes are refused (6 % 4 is 2), and so is an empty body. Body
  // checks come before the model check, so bad input is turned away without opening the model
  // file.
  if (body->empty() || body->size() % 4 != 0) {
    return void(reply.reject(std::string(kIncompleteText)));
  }
  auto samples = pcm_bytes_to_f32(*body);
  // A single NaN or infinity would spread through sums over the samples, so one such value refuses
  // the whole body.
  if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); })) {
    return void(reply.reject(std::string(kNonFiniteText)));
  }
  auto path = whisper_model_path();
  if (!path) return void(reply.reject(std::move(path.error())));
  if (!model_file_is_valid(*path, kWhisperModelMinSize, model_pin(kWhisperModelFile).sha256)) {
    return void(reply.reject(std::string(kModelMissingText)));
  }
  std::string model = dispatch::utf8_lossy(path->string());
  // The guard moves into the task: the permit stays taken until the
  // recogniser is done, even if nobody waits for the answer any more.
  auto task = std::make_shared<std::pair<CaptionJobGuard, std::vector<float>>>(std::move(guard),
                                                                               std::move(samples));
  // Set before the task is handed over, so a task that is dropped unrun still gives the caller an
  // answer.
  reply.reject_when_dropped("transcription task failed: the task was dropped by the runtime");
  app.spawn_blocking([task, model = std::move(model), reply] {
    auto words = transcribe_voiced_spans(model, task->second, *task->first.cancel_flag());
    // Swapping with an empty vector gives the memory back at once, where clear() would keep the
    // capacity for as long as the task object lives.
    std::vector<float>().swap(task->second);
    // Released before any answer is sent: a caller that starts its next job on receiving the
    // answer does not find this one still holding its place.
    task->first.release();
    if (!words) return void(reply.reject(std::move(words.error())));
    auto text = json::to_text(*words);
    if (!text) return void(reply.reject(std::move(text.error())));
    reply.resolve(std::move(*text));
  });
}

dispatch::Deferred transcribe_pcm(app::AppHandle& app, const dispatch::Request& request) {
  auto job_id = dispatch::header_value(request.headers, "x-caption-job");
  if (!job_id) {
    request.reply.reject(std::string(kMissingHeaderText));
    return {};
  }
  // The dispatcher owns the request and drops it once this body returns:
  // the body moves out instead of being copied (15 minutes are 57.6 MB).
  auto payload =
      std::make_shared<Payload>(std::move(const_cast<dispatch::Request&>(request).payload));
  // The callback shares the payload through a pointer, so copying the callback does not copy the
  // audio while the job waits its turn.
  CaptionJobRegistry::global().acquire(std::string(*job_id), caption_worker_pool(app),
                                       [&app, payload, reply = request.reply](Acquired acquired) {
                                         if (!acquired)
                                           return void(reply.reject(std::move(acquired.error())));
                                         transcribe_with_guard(app, std::move(*acquired), *payload,
                                                               reply);
                                         // By now the samples sit in a vector of their own, so the
                                         // raw bytes can go while the blocking task may still be
                                         // running. Otherwise both copies could be in memory
                                         // together.
                                         Payload().swap(*payload);
                                       });
  return {};
}

}  // namespace

void register_transcribe_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  // The extractors are listed in the order of the handler's parameters. This command reads its job
  // id from a JSON argument; transcribe_pcm has raw bytes as its body, so its id comes in a
  // header.
  table.add(command("ensure_whisper_model", Mode::Async, ensure_whisper_model,
                    dispatch::app_handle(), arg<std::string>("jobId"), dispatch::whole_request()));
  table.add(command("transcribe_pcm", Mode::Async, transcribe_pcm, dispatch::app_handle(),
                    dispatch::whole_request()));
}

}  // namespace torvex::commands::transcribe
