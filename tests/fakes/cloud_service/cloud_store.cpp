/*
 * Keeps a state file and a tree of uploaded objects in one folder, and puts new content in place
 * by rename. open prepares the folder and proves it writable; load parses the state and remembers
 * its text; save skips text equal to that memory and otherwise goes through write_durably. Bodies
 * take another path: incoming_file names a landing place, the caller fills it, and commit moves it
 * to where object_path allows.
 */
#include "tests/fakes/cloud_service/cloud_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/src/json/codec.h"

namespace torvex::fakes {

namespace {

namespace fs = std::filesystem;

std::string errno_text(int code) {
  return std::error_code(code, std::generic_category()).message();
}

// One write may take only part of the text, so the loop drops what went out and goes on; a call
// interrupted by a signal is repeated. Empty text succeeds without a write.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A rename is durable only once its folder is flushed.
bool sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<void, std::string> write_durably(const fs::path& file, std::string_view text) {
  fs::path tmp = file;
  // Extending the file's own name keeps both in one folder, as rename cannot cross file systems.
  // The process id keeps two processes off the same temporary file.
  tmp += fmt::format(".tmp-{}", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("cannot write {}: {}", tmp.string(), errno_text(errno)));
  // The flush must come before the rename; otherwise a crash could leave the final name on content
  // that never reached the disk.
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  // Saved at once, because the close and unlink below may overwrite errno.
  int code = ok ? 0 : errno;
  // close can report a late write error. It counts only when nothing failed before, so the first
  // cause is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    code = errno;
  }
  if (ok && ::rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    code = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("cannot write {}: {}", file.string(), errno_text(code)));
  }
  // The new file is already in place here, so this error means its survival of a crash is
  // unconfirmed, not that the old content is back.
  if (!sync_folder(file.parent_path())) {
    return std::unexpected(
        fmt::format("cannot flush {}: {}", file.parent_path().string(), errno_text(errno)));
  }
  return {};
}

std::expected<CloudStore, std::string> CloudStore::open(const fs::path& dir) {
  auto refuse = [&](std::string_view why) {
    return std::unexpected(fmt::format("the data folder {} cannot be used: {}", dir.string(), why));
  };
  std::error_code ec;
  fs::create_directories(dir / "objects" / ".incoming", ec);
  if (ec) return refuse(ec.message());
  // Creating the folder may succeed where writing in it does not (a
  // read-only folder that exists).
  fs::path probe = dir / fmt::format(".probe-{}", ::getpid());
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return refuse(errno_text(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  // Comes after the probe, so a folder that is refused as unwritable loses nothing.
  fs::remove_all(dir / "objects" / ".incoming", ec);
  fs::create_directories(dir / "objects" / ".incoming", ec);
  if (ec) return refuse(ec.message());
  return CloudStore(dir);
}

std::optional<SavedCloud> CloudStore::load() {
  fs::path file = state_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  std::string text;
  std::string problem;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      problem = "cannot be read";
    } else {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (problem.empty()) {
    auto parsed = json::from_text<SavedCloud>(text);
    if (parsed) {
      // Remembering the text as read lets the first save of an unchanged state skip the disk.
      last_saved_ = std::move(text);
      return std::move(*parsed);
    }
    problem = parsed.error();
  }
  // Kept for a person to look at; the service starts empty rather than not at all.
  fs::path aside = file;
  aside += fmt::format(".damaged-{:%Y%m%dT%H%M%S}",
                       std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fs::rename(file, aside, ec);
  fmt::print(stderr, "torvex-local-cloud: warning: {} is damaged ({}); {}, starting empty\n",
             file.string(), problem,
             ec ? "it cannot be moved aside: " + ec.message() : "moved it to " + aside.string());
  return std::nullopt;
}

std::expected<void, std::string> CloudStore::save(const SavedCloud& state) {
  auto text = json::to_text(state);
  if (!text) return std::unexpected(text.error());
  if (*text == last_saved_) return {};
  if (auto written = write_durably(state_file(), *text); !written) return written;
  // Updated only after a successful write, so a failed save is tried again on the next call even
  // if the state has not changed.
  last_saved_ = std::move(*text);
  return {};
}

std::string CloudStore::incoming_file() {
  // Names run like `4321-1`, `4321-2` within a process. open empties the folder, so a process id
  // used again meets no old body. Only the name is made here, not the file.
  return (dir_ / "objects" / ".incoming" / fmt::format("{}-{}", ::getpid(), ++arrivals_)).string();
}

std::optional<fs::path> CloudStore::object_path(std::string_view key) const {
  fs::path relative(key);
  // Joining an absolute path would discard the base folder, so such a key is refused first.
  if (key.empty() || relative.is_absolute()) return std::nullopt;
  // No part may begin with a dot, which keeps keys from climbing out with `..` and from reaching
  // `.incoming`. `shares/a.mp4` maps to `objects/shares/a.mp4`, while `a/../b` gives none.
  for (const auto& part : relative) {
    if (part == ".." || part == "." || part.string().starts_with('.')) return std::nullopt;
  }
  return dir_ / "objects" / relative;
}

std::expected<void, std::string> CloudStore::commit(const std::string& incoming,
                                                    std::string_view key) {
  // The key is checked before anything moves, so a refused key leaves the arrived body where it
  // was.
  auto place = object_path(key);
  if (!place) return std::unexpected(fmt::format("not an object key: {}", key));
  std::error_code ec;
  fs::create_directories(place->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("cannot store {}: {}", key, ec.message()));
  if (::rename(incoming.c_str(), place->c_str()) != 0) {
    return std::unexpected(fmt::format("cannot store {}: {}", key, errno_text(errno)));
  }
  if (!sync_folder(place->parent_path())) {
    return std::unexpected(fmt::format("cannot flush {}: {}", key, errno_text(errno)));
  }
  return {};
}

}  // namespace torvex::fakes
