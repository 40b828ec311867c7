/*
 * Carries a file from intent to stored object: two authorised API calls open and complete an
 * upload, and between them a PUT streams the bytes to the address the intent returned. The
 * intent's required headers are checked against the measured size before the request is built.
 * File opening and the metadata probe run through a caller-supplied spawner, or in place without
 * one. Nothing here chains the steps: each hands its result or error text to a continuation, and
 * the caller starts the next one or closes the intent.
 */
#include "app/src/commands/cloud/upload_protocol.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/src/auth/request.h"
#include "app/src/records/cloud_clips_rules.h"
#include "core/src/base/text.h"
#include "core/src/log/log.h"

namespace torvex::commands::cloud {

namespace {

bool is_header_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Neighbours such
  // as '@' and '[' fold to '`' and '{', just outside the range, so they pass only if the list
  // below holds them.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_header_token_char(c)) return false;
  }
  return true;
}

// Refusing control characters keeps CR and LF out, so a value cannot end its line and begin
// another header. An empty value passes, and so do bytes from 0x80 up.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

http::SignedTransferLimits upload_limits(http::SignedTransferLimits limits) {
  return with_stall_window_from_env(limits, "TORVEX_UPLOAD_STALL_WINDOW_MS");
}

std::string completion_path(const base::Uuid& upload_id) {
  return "/v1/uploads/" + upload_id.to_string() + "/complete";
}

// Narrows the request error to its message, which is all a `Done` can carry. A caller that must
// tell statuses apart has to use `auth::send_authorized` directly.
template <typename T>
void send_api(auth::AuthState& auth, auth::AuthorizedRequest request, Done<T> done) {
  auth::send_authorized<T>(auth, std::move(request),
                           [done = std::move(done)](std::expected<T, auth::RequestError> answer) {
                             if (!answer) return done(std::unexpected(answer.error().message));
                             done(std::move(*answer));
                           });
}

}  // namespace

// Test builds only: a shipped build can never have its stall window changed.
http::SignedTransferLimits with_stall_window_from_env(http::SignedTransferLimits limits,
                                                      const char* variable) {
#ifdef TORVEX_UPLOAD_STALL_FROM_ENV
  if (const char* text = std::getenv(variable); text && *text) {
    std::string_view digits(text);
    std::int64_t ms = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    // The whole text must be one positive number: "1500" sets 1500 ms, while "1500ms" stops at the
    // 'm', leaves `end` short of the text's end and changes nothing. Zero, negative and
    // overflowing values are ignored too.
    if (ec == std::errc{} && end == digits.data() + digits.size() && ms > 0) {
      limits.stall = std::chrono::milliseconds(ms);
    }
  }
#else
  (void)variable;
#endif
  return limits;
}

void create_upload_intent(auth::AuthState& auth, const records::UploadIntentRequest& request,
                          Done<records::UploadIntentResponse> done) {
  send_api<records::UploadIntentResponse>(
      auth, auth::AuthorizedRequest{"POST", "/v1/uploads", records::request_body(request)},
      std::move(done));
}

// Sent without a body: the path alone names the upload. The same call serves a finished upload and
// the closing of a failed one, so the outcome has to be read from the status in the response.
void complete_upload(auth::AuthState& auth, const base::Uuid& upload_id,
                     Done<records::CompleteUploadResponse> done) {
  send_api<records::CompleteUploadResponse>(
      auth, auth::AuthorizedRequest{"POST", completion_path(upload_id), std::nullopt},
      std::move(done));
}

void close_failed_upload_intent(auth::AuthState& auth, const records::UploadIntentResponse& intent,
                                std::string reason, std::function<void()> done) {
  std::string upload_id = intent.upload_id.to_string();
  TORVEX_WARN(kCloudLogTarget, "attempting to close failed upload intent",
              log::display("upload_id", upload_id), log::display("key", intent.key),
              log::display("reason", reason));
  // Closing posts the ordinary completion for an upload whose PUT failed, and the answer's status
  // and failure reason are logged. The id and key are copied into the continuation because
  // `intent` is only borrowed for this call.
  complete_upload(
      auth, intent.upload_id,
      [upload_id, key = intent.key,
       done = std::move(done)](std::expected<records::CompleteUploadResponse, std::string> answer) {
        if (answer) {
          TORVEX_WARN(kCloudLogTarget, "closed failed upload intent",
                      log::display("upload_id", upload_id),
                      log::display("status", records::upload_status_name(answer->status)),
                      log::debug("failure_reason", answer->failure_reason.value_or("")));
        } else {
          TORVEX_ERROR(kCloudLogTarget, "failed to close upload intent after direct upload failure",
                       log::display("upload_id", upload_id), log::display("key", key),
                       log::display("error", answer.error()));
          std::string line = fmt::format(
              "failed to close upload intent after upload failure; upload_id={}; key={}; "
              "error={}\n",
              upload_id, key, answer.error());
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        }
        if (done) done();
      });
}

// Stops at the first bad pair, so no partial list is returned. Names are compared in lower case
// but sent as received, which lets "content-type" from the service count as present.
std::expected<http::HeaderList, std::string> direct_upload_headers(
    const std::vector<records::RequiredHeader>& required, std::uint64_t size_bytes) {
  http::HeaderList headers;
  bool has_type = false;
  bool has_length = false;
  for (const auto& [name, value] : required) {
    std::string lower = base::ascii_lower(name);
    has_type = has_type || lower == "content-type";
    bool is_length = lower == "content-length";
    has_length = has_length || is_length;
    if (!is_header_name(name)) {
      return std::unexpected(
          std::string("invalid upload header name from API: invalid HTTP header name"));
    }
    if (!is_header_value(value)) {
      return std::unexpected(
          std::string("invalid upload header value from API: failed to parse header value"));
    }
    // The body is exactly the measured size; a length that differs would
    // leave the peer waiting for bytes or cut the file short.
    if (is_length && value != std::to_string(size_bytes)) {
      // The comparison is on text, not on numbers: for a 100-byte file "100" passes, while "0100"
      // or " 100" is refused.
      return std::unexpected(fmt::format(
          "invalid upload header value from API: Content-Length {} differs from the file's "
          "{} bytes",
          value, size_bytes));
    }
    headers.add(name, value);
  }
  // Defaults go in only when the service named no such header, since adding them regardless would
  // send the field twice.
  if (!has_type) headers.add("Content-Type", "video/mp4");
  if (!has_length) headers.add("Content-Length", std::to_string(size_bytes));
  return headers;
}

void direct_upload_put(const std::filesystem::path& file,
                       const records::UploadIntentResponse& intent, std::uint64_t size_bytes,
                       UploadProgress progress, Done<void> done, DirectUploadOptions options) {
  // Everything the work needs is copied or moved in, because it may run on another thread after
  // `file` and `intent` have gone out of the caller's reach. `mutable` lets the body move `done`
  // on into the network continuation.
  auto start = [file, url = intent.upload_url, required = intent.required_headers, size_bytes,
                progress = std::move(progress), done = std::move(done),
                limits = upload_limits(options.limits), client = options.client]() mutable {
    std::expected<std::FILE*, std::string> opened;
    // An exception becomes an ordinary open failure, so `done` still gets its answer instead of
    // the exception leaving the spawned task.
    try {
      opened = http::open_for_upload(file);
    } catch (const std::exception&) {
      opened = std::unexpected(std::string("background task failed"));
    }
    if (!opened) return done(std::unexpected("failed to open clip for upload: " + opened.error()));
    // Sizes beyond the signed 64-bit range are refused. Until the body reader is given the file,
    // each early return has to close it itself.
    if (size_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      std::fclose(*opened);
      return done(std::unexpected(std::string("clip file is too large")));
    }
    // Reported before the headers are checked, so a caller can see 0 bytes of progress and then a
    // header failure.
    if (progress) progress(0, size_bytes);
    auto headers = direct_upload_headers(required, size_bytes);
    if (!headers) {
      std::fclose(*opened);
      return done(std::unexpected(std::move(headers.error())));
    }
    // Stays empty when no progress is wanted. Otherwise the count is capped at `size_bytes`, so a
    // listener is not told of more bytes than the total.
    http::ReadCounter counter;
    if (progress) {
      counter = [progress, size_bytes](std::uint64_t so_far) {
        progress(std::min(so_far, size_bytes), size_bytes);
      };
    }
    http::Request request = http::signed_request("PUT", url, limits);
    request.headers = std::move(*headers);
    request.body = http::file_body_reader(*opened, size_bytes, std::move(counter));
    request.body_cap = 64 * 1024;  // an error page is shown, not a whole object
    http::Client& to = client ? *client : http::signed_address_client();
    to.start(std::move(request), [done = std::move(done)](http::Result result) {
      if (!result) {
        // An error answer whose body broke off still names its status.
        auto status = result.error().status;
        // Only a status outside 200-299 is reported as the service's refusal, with nothing after
        // the colon because the body was lost. A 2xx answer that broke off falls through to the
        // transport's description and still counts as a failure.
        if (status && (*status < 200 || *status > 299)) {
          return done(std::unexpected(
              fmt::format("cloud upload failed with {}: ", http::status_text(*status))));
        }
        return done(std::unexpected("cloud upload failed: " + result.error().description));
      }
      if (!result->success()) {
        return done(std::unexpected(
            fmt::format("cloud upload failed with {}: {}", result->status_text(), result->body)));
      }
      done({});
    });
  };
  // Without a spawner the open blocks the calling thread, and early failures call `done` before
  // this function returns.
  if (options.blocking) {
    options.blocking(std::move(start));
  } else {
    start();
  }
}

// A probe that reports an error and a probe that throws get different texts, so the two can be
// told apart in a message.
void inspect_upload_video_metadata(const std::filesystem::path& file, const BlockingSpawn& blocking,
                                   Done<adapters::recording::muxer::Mp4VideoSummary> done) {
  auto task = [file, done = std::move(done)] {
    std::expected<adapters::recording::muxer::Mp4VideoSummary, std::string> answer;
    try {
      auto probed = adapters::recording::muxer::probe_mp4_video_track(file);
      if (probed) {
        answer = *probed;
      } else {
        answer =
            std::unexpected("failed to inspect upload video metadata: " + probed.error().display());
      }
    } catch (const std::exception& e) {
      answer = std::unexpected(std::string("MP4 metadata inspection task failed: ") + e.what());
    }
    // Called outside the `try`, so an exception thrown by the continuation is not mistaken for a
    // probe failure and answered a second time.
    done(std::move(answer));
  };
  if (blocking) {
    blocking(std::move(task));
  } else {
    task();
  }
}

}  // namespace torvex::commands::cloud
