#pragma once
// The daily log file: finished lines go through a bounded queue to one
// writer thread, which appends them to "<prefix>.<UTC date>" in a folder and
// switches files with the date of the line it writes. A full queue drops the
// new line; no caller ever waits for the disk.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace torvex::log {

/// Owned by whoever opened it; `submit` may be called from any thread.
class DailyFileOutput {
 public:
  static constexpr std::size_t kDefaultCapacity = 128'000;

  /// Opens (appends to) the file for the date of `now` and starts the
  /// writer. Fails with the reason when that file cannot be opened.
  static std::expected<std::shared_ptr<DailyFileOutput>, std::string> open(
      std::filesystem::path dir, std::string prefix, std::chrono::system_clock::time_point now,
      std::size_t capacity = kDefaultCapacity);

  /// Stops the writer after it has written what is queued.
  ~DailyFileOutput();
  DailyFileOutput(const DailyFileOutput&) = delete;
  DailyFileOutput& operator=(const DailyFileOutput&) = delete;

  /// Queues `line` (one whole line with its line feed) stamped `time`, whose
  /// UTC date picks the file. False when it was dropped: queue full or
  /// output stopped.
  bool submit(std::chrono::system_clock::time_point time, std::string line);

  /// Waits until every line accepted before the call is written (or failed
  /// to write), at most `timeout`. True when they all were.
  bool flush(std::chrono::milliseconds timeout);

  /// Writes what is queued, then ends the writer. Later lines are dropped.
  void stop();

  /// Test seam: while held, the writer takes no lines from the queue.
  void hold();
  void release();

  /// File name for the UTC date of `time`: "<prefix>.YYYY-MM-DD".
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

  /// Lines dropped so far because the queue was full or the output stopped.
  std::uint64_t dropped() const;

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    std::string text;
  };

  DailyFileOutput(std::filesystem::path dir, std::string prefix, std::size_t capacity);
  bool open_for(std::chrono::system_clock::time_point time);
  void close_file();
  void write_line(const Line& line);
  void run();

  const std::filesystem::path dir_;
  const std::string prefix_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the writer: lines, release or stop
  std::condition_variable written_;  // flushers: progress
  std::deque<Line> queue_;           // guarded by mutex_
  bool held_ = false;                // guarded by mutex_
  bool stopping_ = false;            // guarded by mutex_
  std::uint64_t accepted_ = 0;       // guarded by mutex_
  std::uint64_t done_ = 0;           // guarded by mutex_
  std::uint64_t dropped_ = 0;        // guarded by mutex_

  // Writer thread only.
  int fd_ = -1;
  std::string open_name_;

  std::mutex stop_mutex_;  // serialises stop() callers around the join
  std::thread writer_;
};

}  // namespace torvex::log
