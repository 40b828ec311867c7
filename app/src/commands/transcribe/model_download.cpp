/*
 * Fetches a model over HTTP into a temporary file, hashing the bytes as they are written, and puts
 * it in place only once they have proved right. download_model_file fills a shared Download and
 * gives its hooks to the HTTP client: begin_body opens the file, take hashes and writes each
 * piece, and the completion calls finish, which flushes, checks and renames. Meanwhile a watch
 * thread turns the job's cancel flag into a cancelled transfer. The hooks leave their reason for
 * stopping in a shared error field, which finish reads before it looks at the client's result.
 */
#include "app/src/commands/transcribe/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/src/app/app_handle.h"
#include "app/src/commands/transcribe/model_files.h"
#include "app/src/events/frontend_events.h"
#include "app/src/http/client.h"
#include "app/src/records/events.h"

namespace torvex::commands::transcribe {

namespace {

// Least number of new bytes between two progress events. With pieces of 700 KiB the first event
// comes at 1400 KiB and the next at 2800 KiB, since counting restarts from the last emitted value.
constexpr std::uint64_t kProgressStep = 1024 * 1024;
constexpr std::string_view kIntegrityText = "model download failed integrity verification";

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// One download's state: the sink and the start hook run on the client's
// transfer thread, the completion afterwards on the worker pool.
struct Download {
  // Not owned; the app must outlive the download.
  app::AppHandle* app = nullptr;
  DownloadRequest request;
  std::filesystem::path part;
  std::unique_ptr<http::Client> client;
  http::Cancel transfer_cancel;
  int fd = -1;
  // Tells finish whether begin_body has already run and opened the file.
  bool started = false;
  Sha256Hex hash;
  std::uint64_t downloaded = 0;
  std::uint64_t last_emitted = 0;
  // The announced length, where 0 means unknown.
  std::uint64_t total = 0;
  std::optional<std::string> error;  // why the sink or the start hook stopped

  // The cancel watch: a thread that looks at the flag every 25 ms.
  std::mutex watch_mutex;
  std::condition_variable watch_wake;
  bool watch_stop = false;
  std::thread watch;

  void emit(std::uint64_t done, std::uint64_t of) const {
    if (auto* events = app->events()) {
      events->emit(request.event, records::ModelDownloadProgress{done, of});
    }
  }

  // Runs once before the first byte is taken: as the client's start hook, or from finish when that
  // hook never ran. Returning false leaves the reason in error.
  bool begin_body(const http::Response& response) {
    started = true;
    total = 0;
    if (auto length = response.headers.get("Content-Length")) {
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // The whole header must be a number. A value such as "10, 10" stops the parser at the comma,
      // so the length counts as unknown instead of 10.
      if (ec == std::errc() && end == length->data() + length->size()) total = announced;
    }
    // An announced length other than the pinned size cannot end well.
    if (total != 0 && request.expected_size != 0 && total != request.expected_size) {
      error = std::string(kIntegrityText);
      return false;
    }
    // O_TRUNC drops whatever an earlier attempt left under the same name, so file and hash both
    // start from nothing.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      error = "could not create model temp file: " + errno_text(errno);
      return false;
    }
    emit(0, total);
    return true;
  }

  bool take(std::string_view piece) {
    if (request.cancel->load()) {
      error = std::string(caption_jobs::kCancelledText);
      return false;
    }
    // Checked before the write, so the file never grows past the pinned size. With 100 expected
    // and 90 on disk, a piece of 20 would make 110 and is refused whole.
    if (request.expected_size != 0 && downloaded + piece.size() > request.expected_size) {
      error = std::string(kIntegrityText);
      return false;
    }
    // The hash takes the piece first because the loop below consumes it. A failed update may be
    // ignored here: it makes the final digest empty, which finish rejects.
    hash.update(piece.data(), piece.size());
    while (!piece.empty()) {
      ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        error = "failed to write model: " + errno_text(n < 0 ? errno : ENOSPC);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      downloaded += static_cast<std::uint64_t>(n);
    }
    if (downloaded - last_emitted >= kProgressStep) {
      emit(downloaded, total);
      last_emitted = downloaded;
    }
    return true;
  }

  // The sink sees the flag only when data arrives. This thread also ends a transfer that is
  // stalled or still connecting.
  void start_watch() {
    watch = std::thread([this] {
      std::unique_lock<std::mutex> lock(watch_mutex);
      while (!watch_stop) {
        if (request.cancel->load()) {
          transfer_cancel.cancel();
          return;
        }
        // The wait gives up the mutex, so stop_watch can set its flag and wake the thread without
        // sitting out the 25 ms.
        watch_wake.wait_for(lock, std::chrono::milliseconds(25));
      }
    });
  }

  void stop_watch() {
    {
      std::lock_guard<std::mutex> lock(watch_mutex);
      watch_stop = true;
    }
    watch_wake.notify_all();
    if (watch.joinable()) watch.join();
  }

  void close_part() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  std::expected<void, std::string> finish(const http::Result& result) {
    // The hook's own reason comes first, as the client would only report that the transfer was
    // stopped.
    if (error) return std::unexpected(*error);
    if (!result) {
      if (result.error().kind == http::FailureKind::cancelled || request.cancel->load()) {
        return std::unexpected(std::string(caption_jobs::kCancelledText));
      }
      // A status on the error means the server had already answered, so the transfer broke off
      // midway; without one it never got going.
      if (result.error().status) {
        return std::unexpected("model download interrupted: " + result.error().description);
      }
      return std::unexpected("failed to start model download: " + result.error().description);
    }
    if (!result->success()) {
      return std::unexpected("model download failed with status " + result->status_text());
    }
    // With no start hook call, as can happen for an empty body, the file is created here so that
    // the steps below have a descriptor.
    if (!started && !begin_body(*result)) return std::unexpected(*error);
    if (::fsync(fd) != 0) return std::unexpected("failed to flush model: " + errno_text(errno));
    int closed = ::close(fd);
    // Cleared before the result is checked, so close_part cannot close the same number a second
    // time.
    fd = -1;
    if (closed != 0) return std::unexpected("failed to flush model: " + errno_text(errno));
    std::string digest = hash.finish();
    // The comparison is exact text, so the pinned digest must be in lower case like the computed
    // one.
    if (downloaded < request.min_size || digest.empty() || digest != request.expected_digest) {
      return std::unexpected(std::string(kIntegrityText));
    }
    // Last look at the flag; a cancel after this point no longer stops the rename.
    if (request.cancel->load()) return std::unexpected(std::string(caption_jobs::kCancelledText));
    // rename replaces the old file in one step: there is never a moment
    // without a model when the new one is good.
    std::error_code ec;
    std::filesystem::rename(part, request.destination, ec);
    if (ec) return std::unexpected("could not finalize model: " + ec.message());
    // Without an announced length total is 0, and the larger value makes the last event read as
    // complete.
    emit(downloaded, std::max(total, downloaded));
    return {};
  }
};

}  // namespace

// "ggml-base.en-q5_1.bin" becomes "ggml-base.en-q5_1.part": only the last extension goes.
// Destinations that differ only there share one temporary file and must not be downloaded
// together.
std::filesystem::path part_path_of(const std::filesystem::path& destination) {
  auto part = destination;
  part.replace_extension("part");
  return part;
}

void download_model_file(app::AppHandle& app, DownloadRequest request, DownloadDone done) {
  if (request.cancel->load())
    return done(std::unexpected(std::string(caption_jobs::kCancelledText)));
  auto d = std::make_shared<Download>();
  d->app = &app;
  // Derived before the request is moved from on the next line.
  d->part = part_path_of(request.destination);
  d->request = std::move(request);
  auto fail_now = [&](std::string text) {
    std::error_code ignored;
    std::filesystem::remove(d->part, ignored);
    done(std::unexpected(std::move(text)));
  };
  if (d->request.destination.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(d->request.destination.parent_path(), ec);
    if (ec) return fail_now("could not create caption model dir: " + ec.message());
  }
  http::ClientOptions options;
  options.post = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  d->client = std::make_unique<http::Client>(std::move(options));

  http::Request get;
  get.method = "GET";
  get.url = d->request.url;
  get.connect_timeout = std::chrono::seconds(15);
  get.deadline = std::chrono::seconds(600);
  get.follow_redirects = true;
  get.cancel = d->transfer_cancel;
  // The hooks hold a plain pointer because the Download owns the client that holds them; the
  // completion's shared pointer keeps the object alive meanwhile.
  get.sink_start = [raw = d.get()](const http::Response& response) {
    return raw->begin_body(response);
  };
  get.sink = [raw = d.get()](std::string_view piece) { return raw->take(piece); };
  d->start_watch();
  d->client->start(std::move(get), [d, done = std::move(done), &app](http::Result result) mutable {
    // Joined first, since destroying a std::thread that is still joinable ends the process.
    d->stop_watch();
    auto outcome = d->finish(result);
    // Closes the file when finish returned early; after a success the descriptor is already -1 and
    // nothing happens.
    d->close_part();
    if (!outcome) {
      std::error_code ignored;
      std::filesystem::remove(d->part, ignored);
    }
    // The client cannot be destroyed inside its own completion's call
    // chain safely from every thread: let a fresh task drop it.
    app.spawn([d] { d->client.reset(); });
    done(std::move(outcome));
  });
}

}  // namespace torvex::commands::transcribe
