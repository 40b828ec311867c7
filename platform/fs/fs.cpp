/*
 * Writes, replaces, copies and cleans up files on POSIX calls, reporting failures as an errno
 * value with a text. A durable replacement runs through most of it: FileWriter fills and flushes a
 * temporary file, replace_file renames it over the target and flushes the folder, and
 * remove_temporaries later collects what an interrupted run left. Folder creation, writing, moving
 * and the volume query first ask the simulation for a failure, so a test can stop them before the
 * real call. Writing and copying use the plain I/O text, moving and the volume query the Windows
 * form.
 */
#include "platform/fs/fs.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/fs/windows_error.h"
#include "platform/sim/fs.h"

namespace torvex::platform::fs {
namespace {

using sim::fs::Point;

std::unexpected<Error> io_error(int code) {
  return std::unexpected(Error{code, io_error_text(code)});
}

std::unexpected<Error> windows_error(int code) {
  return std::unexpected(Error{code, windows_error_text(code)});
}

// Closes on scope exit; `close` reports the first error of an explicit close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Forgets the descriptor even when the close fails, so the destructor cannot close a number that
  // has since been given to another file.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Returns 0 or the errno. A read-only descriptor is enough for fsync, which is what lets the same
// helper flush folders, as they cannot be opened for writing.
int fsync_path(const std::filesystem::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// A bare name such as "settings.json" has an empty parent, and opening "" fails with ENOENT; "."
// names the same folder.
std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::expected<void, Error> create_folders(const std::filesystem::path& dir) {
  if (int e = sim::fs::failure_at(Point::CreateFolder)) return io_error(e);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return io_error(ec.value());
  return {};
}

std::expected<void, Error> create_private_folders(const std::filesystem::path& dir) {
  if (int e = sim::fs::failure_at(Point::CreateFolder)) return io_error(e);
  std::filesystem::path built;
  // Walks from the top: "/x/y" tries "/", "/x", then "/x/y". Only folders made here get their mode
  // set; existing ones keep theirs.
  for (const auto& part : dir) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; this one must not.
      if (::chmod(built.c_str(), 0700) != 0) return io_error(errno);
    } else if (errno != EEXIST) {
      return io_error(errno);
    }
  }
  std::error_code ec;
  // EEXIST is also what mkdir says of a plain file, so the end result is checked; a file there
  // leaves `ec` clear and becomes ENOTDIR.
  if (!std::filesystem::is_directory(dir, ec)) return io_error(ec ? ec.value() : ENOTDIR);
  return {};
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits at the first dash, and both sides need a digit: "12-3" passes, "12-" fails on its empty
// right side, "1-2-3" on the second dash.
bool replace_temp_middle(std::string_view text) {
  auto dash = text.find('-');
  return dash != std::string_view::npos && all_digits(text.substr(0, dash)) &&
         all_digits(text.substr(dash + 1));
}

bool uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // isxdigit is undefined for negative values, which a plain char can hold, hence the cast.
    // Either letter case passes.
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::size_t remove_temporaries(const std::filesystem::path& dir, std::string_view base,
                               bool (*middle_ok)(std::string_view)) {
  constexpr std::string_view kSuffix = ".tmp";
  std::size_t removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and gives 0; an error while stepping ends the walk
  // with the count so far.
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first: it demands a middle of at least one character, which keeps the
    // index and the subtraction below in range. With base "settings.json" (13) a name must exceed
    // 18 characters, so "settings.json.tmp" (17) is passed over.
    if (name.size() <= base.size() + 1 + kSuffix.size() || !name.starts_with(base) ||
        name[base.size()] != '.' || !name.ends_with(kSuffix)) {
      continue;
    }
    std::string_view middle(name);
    // For base "reg.json" (8) and "reg.json.12-3.tmp" (17) this takes 17 - 8 - 1 - 4 = 4
    // characters from index 9: "12-3".
    middle = middle.substr(base.size() + 1, middle.size() - base.size() - 1 - kSuffix.size());
    std::error_code type_ec;
    if (!middle_ok(middle) || !it->is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

// A failure after the open leaves the partly written file in place; replace_file_contents removes
// it for its own temporaries.
std::expected<void, Error> write_file_durably(const std::filesystem::path& path,
                                              std::string_view bytes) {
  auto file = FileWriter::create(path);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(bytes); !written) return written;
  return file->finish();
}

std::expected<FileWriter, Error> FileWriter::create(const std::filesystem::path& path) {
  if (int e = sim::fs::failure_at(Point::Open)) return io_error(e);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(errno);
  return FileWriter(fd);
}

// The source is left at -1, so its destructor closes nothing and a later write or finish on it
// returns EBADF.
FileWriter::FileWriter(FileWriter&& other) noexcept
    : fd_(other.fd_), written_(other.written_), handed_(other.handed_) {
  other.fd_ = -1;
}

// Closes without flushing: a writer dropped before finish promises nothing about what is on disk.
FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, Error> FileWriter::write(std::string_view bytes) {
  if (fd_ < 0) return io_error(EBADF);
  // Asked once per call, before any byte goes out, so a simulated failure leaves the file as it
  // was.
  if (int e = sim::fs::failure_at(Point::Write)) return io_error(e);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    // A write that takes nothing would repeat for ever.
    if (n == 0) return std::unexpected(Error{EIO, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  // A large file starts going to disk while it is written, so the flush at
  // the end waits for its last piece only.
  written_ += bytes.size();
  constexpr std::uint64_t kWriteBehind = 8 << 20;
  // Three pieces of 3 MiB reach 9 MiB at the third, and the range 0 to 9 MiB is handed over
  // together. The result is ignored because this only starts the write-back; the fsync in finish
  // is what guarantees and reports it.
  if (written_ - handed_ >= kWriteBehind) {
    ::sync_file_range(fd_, static_cast<off_t>(handed_), static_cast<off_t>(written_ - handed_),
                      SYNC_FILE_RANGE_WRITE);
    handed_ = written_;
  }
  return {};
}

std::expected<void, Error> FileWriter::finish() {
  if (fd_ < 0) return io_error(EBADF);
  if (int e = sim::fs::failure_at(Point::Flush)) return io_error(e);
  // On failure the descriptor stays open and the destructor closes it. After the close below it is
  // gone whatever the result, so a second finish returns EBADF.
  if (::fsync(fd_) != 0) return io_error(errno);
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return io_error(errno);
  return {};
}

std::expected<void, Error> replace_file(const std::filesystem::path& from,
                                        const std::filesystem::path& to) {
  if (int e = sim::fs::failure_at(Point::Move)) return windows_error(e);
  // Write-through: the data must be on disk before the name points at it,
  // or a crash could leave a replaced name with empty contents.
  if (int e = fsync_path(from, O_RDONLY)) return windows_error(e);
  if (::rename(from.c_str(), to.c_str()) != 0) return windows_error(errno);
  // The rename itself lasts only once the folder is flushed. An error here comes after the rename,
  // so `to` may already hold the new contents.
  if (int e = fsync_path(parent_or_dot(to), O_RDONLY | O_DIRECTORY)) return windows_error(e);
  return {};
}

std::expected<void, Error> replace_file_contents(const std::filesystem::path& path,
                                                 std::string_view bytes) {
  // Same folder, so the final move is a rename within one file system; the
  // name is unique to this process and call so concurrent writers never share it.
  static std::atomic<std::uint64_t> counter{0};
  auto temp = path;
  // The third call in process 12 writes "settings.json.12-3.tmp", the form replace_temp_middle
  // accepts; change the two together.
  temp += "." + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".tmp";
  if (auto written = write_file_durably(temp, bytes); !written) {
    remove_file_quietly(temp);
    return written;
  }
  if (auto moved = replace_file(temp, path); !moved) {
    remove_file_quietly(temp);
    return moved;
  }
  return {};
}

std::expected<void, Error> copy_to_new_file(const std::filesystem::path& from,
                                            const std::filesystem::path& to) {
  // Non-blocking: a FIFO put in the file's place must not hang the caller.
  Fd in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return io_error(errno);
  if (int e = sim::fs::failure_at(Point::Open)) return io_error(e);
  // O_EXCL makes an existing `to` fail here, before `failed` can be reached, so clean-up only
  // removes a file this call created.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (out.get() < 0) return io_error(errno);
  // Takes the code as an argument so that errno is read before the close and the removal can
  // overwrite it.
  auto failed = [&](int code) {
    out.close();
    remove_file_quietly(to);
    return io_error(code);
  };
  char chunk[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    if (n == 0) break;
    if (int e = sim::fs::failure_at(Point::Write)) return failed(e);
    // A write may take only part of the chunk; the rest is offered again from `done`.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), chunk + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return failed(errno);
      done += w;
    }
  }
  // Some file systems report a failed write only at close, so the copy counts as complete only
  // after this.
  if (out.close() != 0) {
    const int e = errno;
    remove_file_quietly(to);
    return io_error(e);
  }
  return {};
}

std::expected<VolumeSpace, Error> volume_space(const std::filesystem::path& path) {
  if (int e = sim::fs::failure_at(Point::VolumeQuery)) return windows_error(e);
  struct statvfs vfs{};
  if (::statvfs(path.c_str(), &vfs) != 0) return windows_error(errno);
  // statvfs counts blocks in f_frsize units; widening before the multiplication keeps large
  // volumes from overflowing. 1000 blocks of 4096 bytes give 4096000.
  const auto unit = static_cast<std::uint64_t>(vfs.f_frsize);
  return VolumeSpace{static_cast<std::uint64_t>(vfs.f_blocks) * unit,
                     static_cast<std::uint64_t>(vfs.f_bfree) * unit};
}

void remove_file_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace torvex::platform::fs
