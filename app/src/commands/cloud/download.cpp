/*
 * Streams a signed address into a temporary file and renames that file over the destination when
 * the transfer has succeeded. One shared `PartialFile` links the stages: the request's sink opens
 * and fills it, and the completion then judges the result, places the file or discards it, and
 * calls `done` last. File errors are stored in that object, because the sink can report no more
 * than true or false to the HTTP client. The naming scheme of the temporary files is also used in
 * reverse, to recognize leftovers in a folder and remove them.
 */
#include "app/src/commands/cloud/download.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/src/commands/cloud/temp_files.h"
#include "app/src/dispatch/headers.h"
#include "platform/fs/fs.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;

// An error page is shown, not kept whole.
constexpr std::size_t kErrorBodyCap = 64 * 1024;
// Shared by the code that makes temporary names and the code that recognizes them; the two must
// change together.
constexpr std::string_view kTempEnding = ".part";

// For "clip.mp4" this gives a name such as ".clip.mp4.5000-1.part", with the time before the dash
// and the counter after it. The counter keeps two downloads started at the same clock reading
// apart. Staying in the destination's folder lets the final step be a rename within one file
// system rather than a copy.
fs::path temp_beside(const fs::path& destination) {
  static std::atomic<std::uint64_t> counter{0};
  return destination.parent_path() / fmt::format(".{}.{}-{}{}", destination.filename().string(),
                                                 now_nanos(), ++counter, kTempEnding);
}

// The temporary file of one download. The transfer thread opens it and
// writes each piece; the completion either places it or removes it.
struct PartialFile {
  fs::path temp;
  fs::path destination;
  std::optional<platform::fs::FileWriter> writer;
  // Kept apart from `write_error` because the two lead to different texts, and both take
  // precedence over the transfer's own failure text.
  std::optional<std::string> create_error;
  std::optional<std::string> write_error;

  // Covers a transfer whose callbacks are dropped without completing: the last owner removes the
  // file.
  ~PartialFile() { discard(); }

  bool open() {
    auto made = platform::fs::FileWriter::create(temp);
    if (!made) {
      create_error = std::move(made.error().message);
      return false;
    }
    writer.emplace(std::move(*made));
    return true;
  }

  bool write(std::string_view piece) {
    if (!writer) return false;
    // An empty piece is a success without a write; returning false here would tell the client to
    // stop.
    if (piece.empty()) return true;
    auto written = writer->write(piece);
    if (!written) write_error = std::move(written.error().message);
    return written.has_value();
  }

  // Removes the temporary file; the destination is never touched.
  void discard() {
    // The writer goes before the file is removed, as Windows normally refuses to delete a file
    // that is still open.
    writer.reset();
    if (!temp.empty()) {
      platform::fs::remove_file_quietly(temp);
      temp.clear();
    }
  }
};

// Builds the error texts. With the label "cloud clip" a failed write reads "failed to write cloud
// clip: " and the detail; a set prefix replaces all of that wording and is followed by the detail
// alone.
struct Texts {
  std::string label;
  std::optional<std::string> file_prefix;

  std::string file(std::string_view what, const std::string& detail) const {
    if (file_prefix) return *file_prefix + detail;
    return fmt::format("failed to {} {}: {}", what, label, detail);
  }
  std::string create(const std::string& detail) const {
    if (file_prefix) return *file_prefix + detail;
    return fmt::format("failed to create {} file: {}", label, detail);
  }
};

// The answer of a finished transfer, the file still in its temporary place.
std::expected<void, std::string> outcome(const http::Result& result, const PartialFile& file,
                                         const Texts& texts) {
  // An answer with an error status is a completed transfer for the client, so it has to be turned
  // into a failure here, with the page's text made valid UTF-8.
  if (result && !result->success()) {
    return std::unexpected(fmt::format("{} download failed with {}: {}", texts.label,
                                       result->status_text(), dispatch::utf8_lossy(result->body)));
  }
  if (result) return {};
  // Checked before the transfer's failure: when the sink returned false, the disk error is the
  // real cause and the client's text would hide it.
  if (file.create_error) return std::unexpected(texts.create(*file.create_error));
  if (file.write_error) return std::unexpected(texts.file("write", *file.write_error));
  const http::Failure& failure = result.error();
  // A 2xx status inside a failure means that the headers came through and the body did not.
  if (failure.status && *failure.status >= 200 && *failure.status <= 299) {
    // A body short of its length or a broken chunked body.
    return std::unexpected(
        fmt::format("failed to read {} body: {}", texts.label, failure.description));
  }
  if (failure.status) {
    // An error page over its cap: counted as unreadable.
    return std::unexpected(fmt::format("{} download failed with {}: ", texts.label,
                                       http::status_text(*failure.status)));
  }
  return std::unexpected(fmt::format("{} download failed: {}", texts.label, failure.description));
}

// Flushes the whole body to disk and renames it into place.
std::expected<void, std::string> place(PartialFile& file, const Texts& texts) {
  // A successful transfer that never opened the file gets an empty one here, so the destination is
  // still created.
  if (!file.writer && !file.open()) return std::unexpected(texts.create(*file.create_error));
  if (auto flushed = file.writer->finish(); !flushed) {
    return std::unexpected(texts.file("flush", flushed.error().message));
  }
  // Dropped before the rename, since Windows can refuse to move a file that is still open.
  file.writer.reset();
  if (auto moved = platform::fs::replace_file(file.temp, file.destination); !moved) {
    return std::unexpected(texts.file("write", moved.error().message));
  }
  // The file now lives under its final name; an empty `temp` turns the later discard() into a
  // no-op.
  file.temp.clear();
  return {};
}

}  // namespace

void download_to_file(std::string url, fs::path destination, std::string label, Done<void> done,
                      DownloadOptions options) {
  // Shared by both sink callbacks and the completion, so the file's state lives until the last of
  // them is gone.
  auto file = std::make_shared<PartialFile>();
  file->temp = temp_beside(destination);
  file->destination = std::move(destination);
  auto texts = std::make_shared<Texts>(Texts{std::move(label), options.file_error_prefix});

  http::Request request = http::signed_request("GET", std::move(url), options.limits);
  request.body_cap = kErrorBodyCap;
  request.sink_start = [file](const http::Response&) { return file->open(); };
  request.sink = [file](std::string_view piece) { return file->write(piece); };
  http::Client& client = options.client ? *options.client : http::signed_address_client();
  client.start(std::move(request), [file, texts, done = std::move(done),
                                    blocking = std::move(options.blocking)](http::Result result) {
    // The completion runs on the transfer thread: the file work and the
    // caller's next steps go to the blocking pool.
    auto finish = [file, texts, done, result = std::move(result)]() mutable {
      // A file is placed only after a good outcome, and a failed placement is handled like a
      // failed transfer. The temporary file is removed before `done` runs, so the caller never
      // sees it after a failure.
      auto answer = outcome(result, *file, *texts);
      if (answer) answer = place(*file, *texts);
      if (!answer) file->discard();
      done(std::move(answer));
    };
    if (blocking) {
      blocking(std::move(finish));
    } else {
      finish();
    }
  });
}

http::SignedTransferLimits download_limits() {
  return with_stall_window_from_env({}, "TORVEX_DOWNLOAD_STALL_WINDOW_MS");
}

// Undoes temp_beside: ".clip.mp4.5000-1.part" loses its ending, the last dot then separates
// "5000-1", and both sides of the dash must be digits.
bool is_download_temp_name(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(kTempEnding)) return false;
  name.remove_suffix(kTempEnding.size());
  auto dot = name.rfind('.');
  // A last dot at index 0 is the leading one, so ".5000-1.part" is refused for having no file
  // name.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view serial = name.substr(dot + 1);
  auto dash = serial.find('-');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(serial.substr(0, dash)) &&
         digits(serial.substr(dash + 1));
}

std::size_t remove_stale_downloads(const fs::path& dir) {
  // The test goes by name alone, so the temporary file of a download still running matches as
  // well.
  return remove_matching_files(dir,
                               [](const std::string& name) { return is_download_temp_name(name); });
}

}  // namespace torvex::commands::cloud
