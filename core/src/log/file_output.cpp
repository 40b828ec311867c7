#include "core/src/log/file_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace torvex::log {

namespace {

int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

std::string DailyFileOutput::file_name(std::string_view prefix,
                                       std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  year_month_day date{floor<days>(time)};
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::expected<std::shared_ptr<DailyFileOutput>, std::string> DailyFileOutput::open(
    std::filesystem::path dir, std::string prefix, std::chrono::system_clock::time_point now,
    std::size_t capacity) {
  std::shared_ptr<DailyFileOutput> output(
      new DailyFileOutput(std::move(dir), std::move(prefix), capacity));
  // Opened here, before the writer exists, so the caller learns at once
  // that there will be no file.
  if (!output->open_for(now)) {
    int error = errno;
    return std::unexpected(fmt::format("cannot open {}: {}",
                                       (output->dir_ / file_name(output->prefix_, now)).string(),
                                       std::generic_category().message(error)));
  }
  output->writer_ = std::thread([raw = output.get()] { raw->run(); });
  return output;
}

DailyFileOutput::DailyFileOutput(std::filesystem::path dir, std::string prefix,
                                 std::size_t capacity)
    : dir_(std::move(dir)), prefix_(std::move(prefix)), capacity_(capacity) {}

DailyFileOutput::~DailyFileOutput() {
  stop();
  close_file();
}

bool DailyFileOutput::submit(std::chrono::system_clock::time_point time, std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(Line{time, std::move(line)});
    ++accepted_;
  }
  wake_.notify_one();
  return true;
}

bool DailyFileOutput::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::uint64_t target = accepted_;
  return written_.wait_for(lock, timeout, [&] { return done_ >= target; });
}

void DailyFileOutput::stop() {
  std::lock_guard stop_lock(stop_mutex_);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A held writer would never drain; stopping overrides the test seam.
    held_ = false;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DailyFileOutput::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void DailyFileOutput::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  wake_.notify_all();
}

std::uint64_t DailyFileOutput::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool DailyFileOutput::open_for(std::chrono::system_clock::time_point time) {
  std::string name = file_name(prefix_, time);
  if (fd_ >= 0 && name == open_name_) return true;
  close_file();
  fd_ = open_append(dir_ / name);
  if (fd_ < 0) return false;
  open_name_ = std::move(name);
  return true;
}

void DailyFileOutput::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_name_.clear();
}

void DailyFileOutput::write_line(const Line& line) {
  // The line's own date picks the file, so the first line after midnight
  // opens the new day's file and the old one is left as it is. A file that
  // cannot be opened loses its lines; the next line tries again.
  if (!open_for(line.time)) return;
  std::string_view rest = line.text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // Disk full or another write error: the line is lost, logging goes on.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void DailyFileOutput::run() {
  std::deque<Line> batch;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || (!held_ && !queue_.empty()); });
      if (queue_.empty()) return;  // stopping with nothing left
      batch.swap(queue_);
    }
    for (const auto& line : batch) write_line(line);
    std::size_t count = batch.size();
    batch.clear();
    {
      std::lock_guard lock(mutex_);
      done_ += count;
    }
    written_.notify_all();
  }
}

}  // namespace torvex::log
