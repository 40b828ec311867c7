#pragma once
// The stand-in service's clip files: GET /v1/clips/<remote id>/playback
// answers a playback address on the same server ("/__files/<remote id>.mp4
// ?sig=…"), which serves the file's bytes with a Content-Length or chunked.
// A scripted rule on that path goes first: an error status with a body, a
// body cut after some bytes, a stall. Thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/uuid.h"
#include "tests/fakes/common/fake_server.h"

namespace torvex::fakes {

struct ClipFile {
  std::string body;
  /// When non-zero, the file is this many bytes of `pattern_fill` instead.
  std::uint64_t generated = 0;
  Framing framing = Framing::length;
};

class ClipFileHost {
 public:
  /// The file GET /v1/clips/<remote_clip_id>/playback leads to.
  void put(std::string_view remote_clip_id, ClipFile file);
  /// The path the file is served under.
  static std::string path_of(std::string_view remote_clip_id);

  /// The account of a request's bearer token (none: 401).
  using Account = std::function<std::optional<base::Uuid>(const FakeRequest&)>;
  /// Answers the playback and file routes; nullopt for any other request.
  std::optional<Answer> route(const FakeRequest& r, FakeServer& server, const Account& account);

 private:
  struct Entry {
    ClipFile file;
    std::string signature;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> files_;  // by remote clip id
  std::uint64_t signatures_ = 0;
};

}  // namespace torvex::fakes
