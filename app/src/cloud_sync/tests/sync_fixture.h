/*
 * Gives each test a queue handle backed by a real file under a temporary home, and a clock that
 * moves only when the test moves it. Tests change the queue through the handle, then compare what
 * memory holds (job) with what the file holds (on_disk). fresh() has to run before job(), now() or
 * poison(), because those go through the stored handle, which starts out null.
 */
#pragma once
// Shared by the queue, worker and command tests: a temporary home, a manual
// clock and a queue file in a folder that does not exist yet.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/src/cloud_sync/queue.h"
#include "platform/clock/clock.h"
#include "platform/sim/fs.h"
#include "tests/support/temp_home.h"

namespace torvex::cloud_sync::testing {

using records::CloudSyncJob;
using records::CloudSyncJobReason;
using records::CloudSyncJobState;

// A file that cannot be opened reads as empty text.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces what the file held before.
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class SyncFixture : public ::testing::Test {
 protected:
  // Runs after a failed test body too, so simulated file system settings do not reach the next
  // test.
  void TearDown() override { platform::sim::fs::reset(); }

  std::filesystem::path queue_path() const { return home_.root() / "config" / "q" / "queue.json"; }

  // Leaves handle_ alone, so a test can hold a second handle on the same file and clock.
  std::shared_ptr<CloudSyncHandle> load() { return CloudSyncQueue::load(queue_path(), clock_); }
  CloudSyncHandle& fresh() {
    handle_ = load();
    return *handle_;
  }

  /// The queue as the file holds it now.
  records::CloudSyncQueueFile on_disk() const {
    auto file = records::read_cloud_sync_queue(read_text(queue_path()));
    // error() is evaluated only when the check fails; the caller then gets an empty queue and the
    // test goes on.
    EXPECT_TRUE(file) << file.error();
    return file ? *file : records::CloudSyncQueueFile{};
  }

  CloudSyncJob job(std::string_view id) {
    // The lambda returns by value, so the job is copied while with() still has the queue.
    auto copy =
        handle_->queue().with([&](CloudSyncQueue& q) { return q.jobs.at(std::string(id)); });
    EXPECT_TRUE(copy) << copy.error();
    return copy ? *copy : CloudSyncJob{};
  }

  std::int64_t now() const { return handle_->now_ms(); }
  void advance_ms(std::int64_t ms) { clock_->advance(std::chrono::milliseconds(ms)); }

  // Throws in the middle of a change made through with().
  void poison() {
    (void)handle_->queue().with(
        [](CloudSyncQueue&) -> int { throw std::runtime_error("mid-change"); });
  }

  // Members are destroyed in reverse order, so the handle goes before the clock and the folder it
  // uses.
  test_support::ScopedTempHome home_{"torvex-cloud-sync", true};
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  std::shared_ptr<CloudSyncHandle> handle_;
};

}  // namespace torvex::cloud_sync::testing
