/*
 * Registers two asynchronous commands: one makes sure both diarization models are on disk, the
 * other turns a raw PCM body into speaker spans. Each handler asks the global registry for the
 * caption job's guard and returns an empty Deferred, while the answer goes out later through a
 * copied reply. The model command hands a shared guard from one download callback to the next
 * until the table is done. The PCM command checks its input with the guard held, then moves guard
 * and samples into a blocking task that runs the diarizer. Cancellation reaches both through the
 * guard's flag.
 */
#include "app/src/commands/diarize/diarize_commands.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/commands/diarize/diarization.h"
#include "app/src/commands/diarize/diarizer_library.h"
#include "app/src/commands/transcribe/model_download.h"
#include "app/src/commands/transcribe/model_files.h"
#include "app/src/commands/transcribe/raw_pcm.h"
#include "app/src/dispatch/headers.h"
#include "core/src/json/codec.h"

namespace torvex::commands::diarize {

namespace {

using caption_jobs::Acquired;
using caption_jobs::CaptionJobGuard;
using caption_jobs::CaptionJobRegistry;
using dispatch::Reply;
namespace tr = transcribe;

// `min_size` is the lower size limit given to the validity check and to the download request; the
// pinned hash and exact size come from `model_pin` by file name.
struct DiarizeModel {
  std::string_view file;
  std::uint64_t min_size;
};

// The order here is the order in which files are checked and fetched.
constexpr DiarizeModel kDiarizeModels[] = {
    {tr::kSegmentationModelFile, tr::kSegmentationModelMinSize},
    {tr::kEmbeddingModelFile, tr::kEmbeddingModelMinSize},
};

std::string cancelled_text() { return std::string(caption_jobs::kCancelledText); }

// Model `index` and those after it, one after another, with the guard held;
// the guard ends with the last copy of `guard`.
void ensure_model_from(app::AppHandle& app, std::shared_ptr<CaptionJobGuard> guard,
                       std::size_t index, const Reply& reply) {
  // With two models the chain runs with index 0, 1 and 2; the call at 2 finds nothing left and
  // resolves with the JSON text null.
  if (index == std::size(kDiarizeModels)) return void(reply.resolve("null"));
  const DiarizeModel& model = kDiarizeModels[index];
  auto dir = tr::caption_model_dir();
  if (!dir) return void(reply.reject(std::move(dir.error())));
  auto path = *dir / model.file;
  tr::ModelPin pin = tr::model_pin(model.file);
  // A file that already passes is not fetched again, so a repeated call goes on from the first
  // model that is absent or fails the check.
  if (tr::model_file_is_valid(path, model.min_size, pin.sha256)) {
    // Asked after the file check, so a cancel that came in meanwhile stops the chain even when
    // nothing needs downloading.
    if (guard->cancelled()) return void(reply.reject(cancelled_text()));
    return ensure_model_from(app, std::move(guard), index + 1, reply);
  }
  // The values are matched by position. The guard's own cancel flag goes along so that a cancel
  // can reach a transfer under way, not just the gaps between models.
  tr::DownloadRequest request{pin.url(),
                              path,
                              pin.sha256,
                              pin.size,
                              std::string(tr::kDiarizeProgressEvent),
                              model.min_size,
                              guard->cancel_flag()};
  // The callback's copy of `guard` keeps the job held during the transfer. `app` is captured by
  // reference and must outlive it.
  tr::download_model_file(app, std::move(request),
                          [&app, guard, index, reply](std::expected<void, std::string> got) {
                            if (!got) return void(reply.reject(std::move(got.error())));
                            // A download that succeeded is still answered as cancelled if the flag
                            // was set by the time it ended.
                            if (guard->cancelled()) return void(reply.reject(cancelled_text()));
                            ensure_model_from(app, guard, index + 1, reply);
                          });
}

dispatch::Deferred ensure_diarize_models(app::AppHandle& app, const std::string& job_id,
                                         const dispatch::Request& request) {
  // The reply is copied into the callback because the request does not outlive the handler.
  CaptionJobRegistry::global().acquire(
      job_id, tr::caption_worker_pool(app), [&app, reply = request.reply](Acquired acquired) {
        if (!acquired) return void(reply.reject(std::move(acquired.error())));
        auto guard = std::make_shared<CaptionJobGuard>(std::move(*acquired));
        // An unpinned model is named before anything is downloaded.
        for (const auto& model : kDiarizeModels) {
          if (!tr::model_pin(model.file).configured()) {
            return void(reply.reject(tr::not_configured_text(model.file)));
          }
        }
        ensure_model_from(app, std::move(guard), 0, reply);
      });
  return {};
}

constexpr std::string_view kDiarizeHeaderText = "diarize_pcm: missing x-caption-job header";
constexpr std::string_view kDiarizeNotRawText =
    "diarize_pcm: expected raw f32 PCM bytes in the request body";
constexpr std::string_view kDiarizeIncompleteText =
    "diarize_pcm: expected complete f32 PCM samples";
constexpr std::string_view kDiarizeNonFiniteText = "diarize_pcm: PCM contains non-finite samples";
constexpr std::string_view kDiarizeModelsText =
    "diarize_pcm: diarization models are not downloaded or failed integrity validation";

using DiarizePayload = std::variant<json::Value, dispatch::RawBody>;

// Runs with the guard held: every refusal here ends it before answering.
void diarize_with_guard(app::AppHandle& app, CaptionJobGuard guard, DiarizePayload& payload,
                        std::optional<std::uint32_t> hint, const Reply& reply) {
  // The guard is released before the reply, so the job is already over when the caller sees the
  // refusal. The lambda refers to `guard` itself and must not be used once the guard has moved
  // into the task below.
  auto refuse = [&](std::string text) {
    guard.release();
    reply.reject(std::move(text));
  };
  auto* body = std::get_if<dispatch::RawBody>(&payload);
  if (body == nullptr) return refuse(std::string(kDiarizeNotRawText));
  // One sample takes 4 bytes: 8 bytes make two samples, 6 are refused. Empty needs its own test
  // because 0 % 4 is 0.
  if (body->empty() || body->size() % 4 != 0) return refuse(std::string(kDiarizeIncompleteText));
  auto samples = tr::pcm_bytes_to_f32(*body);
  // One NaN or infinity anywhere refuses the whole body before any model file is looked at.
  if (!std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); })) {
    return refuse(std::string(kDiarizeNonFiniteText));
  }
  auto segmentation = tr::segmentation_model_path();
  if (!segmentation) return refuse(std::move(segmentation.error()));
  auto embedding = tr::speaker_embedding_model_path();
  if (!embedding) return refuse(std::move(embedding.error()));
  // Both files are checked again on each run, because this command can be called without
  // `ensure_diarize_models` and the files can change between the two jobs.
  if (!tr::model_file_is_valid(*segmentation, tr::kSegmentationModelMinSize,
                               tr::model_pin(tr::kSegmentationModelFile).sha256) ||
      !tr::model_file_is_valid(*embedding, tr::kEmbeddingModelMinSize,
                               tr::model_pin(tr::kEmbeddingModelFile).sha256)) {
    return refuse(std::string(kDiarizeModelsText));
  }
  // The guard moves into the task: the permit stays taken until the
  // diarizer is done, even if nobody waits for the answer any more.
  struct Task {
    CaptionJobGuard guard;
    std::vector<float> samples;
  };
  // Copies of the callable share this one Task, so the guard and the samples exist only once.
  auto task = std::make_shared<Task>(Task{std::move(guard), std::move(samples)});
  // Set up before the spawn, so that a task dropped without running still leaves the caller with
  // an answer.
  reply.reject_when_dropped("diarization task failed: the task was dropped by the runtime");
  app.spawn_blocking([task, segmentation = *segmentation, embedding = *embedding, hint, reply] {
    auto spans = diarize_speakers(shared_diarizer_library(), segmentation, embedding,
                                  std::move(task->samples), hint, task->guard.cancel_flag());
    // Released on success and failure alike, before the spans are turned into text, so serialising
    // does not hold up the next job.
    task->guard.release();
    if (!spans) return void(reply.reject(std::move(spans.error())));
    auto text = json::to_text(*spans);
    if (!text) return void(reply.reject(std::move(text.error())));
    reply.resolve(std::move(*text));
  });
}

dispatch::Deferred diarize_pcm(app::AppHandle& app, const dispatch::Request& request) {
  auto job_id = dispatch::header_value(request.headers, "x-caption-job");
  if (!job_id) {
    request.reply.reject(std::string(kDiarizeHeaderText));
    return {};
  }
  // A bad hint is never an error, so reading it before the job changes no answer.
  auto hint = dispatch::header_num_speakers(request.headers);
  // The dispatcher drops the request once this body returns: the body moves out.
  auto payload =
      std::make_shared<DiarizePayload>(std::move(const_cast<dispatch::Request&>(request).payload));
  CaptionJobRegistry::global().acquire(
      std::string(*job_id), tr::caption_worker_pool(app),
      [&app, payload, hint, reply = request.reply](Acquired acquired) {
        if (!acquired) return void(reply.reject(std::move(acquired.error())));
        diarize_with_guard(app, std::move(*acquired), *payload, hint, reply);
        // The samples were converted into their own vector, so the raw bytes can go now instead of
        // lasting as long as the shared payload.
        payload->emplace<dispatch::RawBody>();
      });
  return {};
}

}  // namespace

void register_diarize_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  // The extractors after the handler follow its parameter order: app, job id, request. A changed
  // signature needs the same change here.
  table.add(command("ensure_diarize_models", Mode::Async, ensure_diarize_models,
                    dispatch::app_handle(), arg<std::string>("jobId"), dispatch::whole_request()));
  table.add(command("diarize_pcm", Mode::Async, diarize_pcm, dispatch::app_handle(),
                    dispatch::whole_request()));
}

}  // namespace torvex::commands::diarize
