#include "app/src/commands/cloud/clip_addresses.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/auth/request.h"
#include "app/src/commands/cloud/temp_files.h"
#include "app/src/commands/editor_project/project_files.h"

namespace torvex::commands::cloud {

namespace {

namespace fs = std::filesystem;

// The clip and its remote id; an empty id counts as none, as it would name
// no clip in the request path.
std::expected<std::pair<records::LibraryClip, std::string>, std::string> backed_up_clip(
    adapters::library::ClipLibrary& library, std::string_view clip_id) {
  auto found = library.get(clip_id);
  if (!found) return std::unexpected(found.error().display());
  if (!*found) return std::unexpected("clip not found: " + std::string(clip_id));
  if (!(*found)->remote_clip_id || (*found)->remote_clip_id->empty()) {
    return std::unexpected(std::string(kNotBackedUpText));
  }
  std::string remote = *(*found)->remote_clip_id;
  return std::pair{std::move(**found), std::move(remote)};
}

template <typename T>
void ask(auth::AuthState& auth, std::string path, Done<T> done) {
  auth::send_authorized<T>(auth, auth::AuthorizedRequest{"GET", std::move(path), std::nullopt},
                           [done = std::move(done)](std::expected<T, auth::RequestError> answer) {
                             if (!answer) return done(std::unexpected(answer.error().message));
                             done(std::move(*answer));
                           });
}

std::string io_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The download's file: written as the body arrives, renamed into place only
// when the whole body came.
struct Download {
  fs::path temp;
  fs::path dest;
  std::FILE* file = nullptr;
  int write_error = 0;

  ~Download() { discard(); }

  // The request's own callbacks may outlive the answer: a failure removes
  // the partial file before it is answered.
  void discard() {
    if (file) std::fclose(file);
    file = nullptr;
    if (!temp.empty()) {
      std::error_code ec;
      fs::remove(temp, ec);
      temp.clear();
    }
  }

  bool open() {
    file = std::fopen(temp.c_str(), "wb");
    if (!file) write_error = errno;
    return file != nullptr;
  }

  bool write(std::string_view piece) {
    if (piece.empty()) return true;
    if (!file) return false;
    if (std::fwrite(piece.data(), 1, piece.size(), file) == piece.size()) return true;
    write_error = errno ? errno : EIO;
    return false;
  }

  // Flushes, closes and renames; the system's text on failure.
  std::expected<void, std::string> commit() {
    if (!file && !open()) return std::unexpected(io_text(write_error));
    int flushed = std::fflush(file);
    int code = flushed == 0 ? 0 : errno;
    if (::fsync(::fileno(file)) != 0 && code == 0) code = errno;
    if (std::fclose(file) != 0 && code == 0) code = errno;
    file = nullptr;
    if (code != 0) return std::unexpected(io_text(code));
    std::error_code ec;
    fs::rename(temp, dest, ec);
    if (ec) return std::unexpected(ec.message());
    temp.clear();
    return {};
  }
};

}  // namespace

void fetch_playback_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                        std::string_view clip_id, Done<records::PlaybackResponse> done) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  ask<records::PlaybackResponse>(auth, "/v1/clips/" + clip->second + "/playback", std::move(done));
}

void fetch_thumbnail_url(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                         std::string_view clip_id, Done<std::string> done) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  ask<records::ThumbnailResponse>(
      auth, "/v1/clips/" + clip->second + "/thumbnail",
      [done = std::move(done)](std::expected<records::ThumbnailResponse, std::string> answer) {
        if (!answer) return done(std::unexpected(std::move(answer.error())));
        done(std::move(answer->thumbnail_url));
      });
}

void fetch_cloud_thumbnail(auth::AuthState& auth, adapters::library::ClipLibrary& library,
                           std::string_view clip_id, Done<records::LibraryClip> done,
                           ThumbnailFetchOptions options) {
  auto clip = backed_up_clip(library, clip_id);
  if (!clip) return done(std::unexpected(std::move(clip.error())));
  // The id names the file.
  if (!editor_project::is_valid_clip_id(clip->first.id)) {
    return done(std::unexpected("invalid clip id for a thumbnail: " + clip->first.id));
  }
  std::string id = clip->first.id;
  ask<records::ThumbnailResponse>(
      auth, "/v1/clips/" + clip->second + "/thumbnail",
      [&library, id, done = std::move(done), options = std::move(options)](
          std::expected<records::ThumbnailResponse, std::string> answer) mutable {
        if (!answer) return done(std::unexpected(std::move(answer.error())));
        auto download = [&library, id, url = std::move(answer->thumbnail_url),
                         done = std::move(done), options]() mutable {
          fs::path dir = options.thumbs_dir.empty()
                             ? adapters::recording::default_clips_dir() / "thumbs"
                             : options.thumbs_dir;
          std::error_code ec;
          fs::create_directories(dir, ec);
          if (ec) return done(std::unexpected(ec.message()));
          auto file = std::make_shared<Download>();
          file->dest = dir / (id + ".jpg");
          file->temp = dir / fmt::format(".{}-{}.jpg.part", id, now_nanos());

          http::Request request = http::signed_request("GET", url, options.limits);
          request.body_cap = 64 * 1024;  // an error page is shown, not kept whole
          request.sink_start = [file](const http::Response&) { return file->open(); };
          request.sink = [file](std::string_view piece) { return file->write(piece); };
          http::Client& client = options.client ? *options.client : http::signed_address_client();
          client.start(std::move(request), [&library, id, file,
                                            done = std::move(done)](http::Result result) {
            if (!result || !result->success()) file->discard();
            if (!result) {
              if (file->write_error != 0) {
                return done(std::unexpected("failed to write restored thumbnail: " +
                                            io_text(file->write_error)));
              }
              auto status = result.error().status;
              if (status && *status >= 200 && *status <= 299) {
                return done(std::unexpected("failed to read thumbnail body: " +
                                            result.error().description));
              }
              if (status) {
                return done(std::unexpected(fmt::format("thumbnail download failed with {}: ",
                                                        http::status_text(*status))));
              }
              return done(
                  std::unexpected("thumbnail download failed: " + result.error().description));
            }
            if (!result->success()) {
              return done(std::unexpected(fmt::format("thumbnail download failed with {}: {}",
                                                      result->status_text(), result->body)));
            }
            if (auto placed = file->commit(); !placed) {
              file->discard();
              return done(std::unexpected("failed to write restored thumbnail: " + placed.error()));
            }
            auto updated = library.set_thumb_path(id, file->dest.string());
            if (!updated) return done(std::unexpected(updated.error().display()));
            done(std::move(*updated));
          });
        };
        if (options.blocking) {
          options.blocking(std::move(download));
        } else {
          download();
        }
      });
}

}  // namespace torvex::commands::cloud
