/*
 * Runs the sync worker against a fake application whose answers are plain fields. Most tests call
 * one pass on their own thread and check the statuses it emitted, the uploads it asked for and the
 * queue file. The daemon tests run the real loop on a second thread and use the manual clock's
 * waiters to know when it has gone idle. FakeWorld's mutex guards the fields that both threads
 * touch while the daemon runs.
 */
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/cloud_sync/sync_commands.h"
#include "app/src/cloud_sync/tests/sync_fixture.h"
#include "app/src/cloud_sync/worker.h"
#include "core/src/log/log.h"
#include "platform/known_folders/known_folders.h"
#include "platform/shell/managed_state.h"
#include "platform/sim/known_folders.h"
#include "platform/sim/sim.h"
#include "platform/sim/threads.h"

namespace torvex::cloud_sync::testing {
namespace {

// What the worker sees of the application, set by each test.
struct FakeWorld {
  std::mutex mutex;
  records::CloudConfig settings{.automatic_sync = true};
  // Empty means the answer is not known, which does not pause the worker; only false does.
  std::optional<bool> signed_in = true;
  std::expected<bool, std::string> recording = false;
  std::expected<bool, std::string> game = false;
  // Three layers: no session to restore at all, a failed restore, and a restore that may have
  // found no user.
  std::optional<std::expected<std::optional<std::string>, std::string>> restored;
  std::shared_ptr<adapters::library::ClipLibrary> library;
  // Left empty, each upload succeeds with the remote id "remote-" plus the clip id.
  std::function<UploadResult(const std::string&, const ProgressSink&)> upload;
  std::vector<records::CloudSyncStatus> emitted;
  std::vector<std::string> uploaded;
  // Counts how often a pass got as far as the library scan.
  int library_asks = 0;

  // The closures keep a pointer to this object and read its fields when called, so a test can
  // change a field after the environment is built, but the object must outlive it.
  WorkerEnvironment environment() {
    WorkerEnvironment env;
    env.load_settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    // Read without the lock, so it has to be set before the daemon starts.
    env.restore_session = [this] { return restored; };
    env.signed_in = [this] {
      std::lock_guard lock(mutex);
      return signed_in;
    };
    env.recording_active = [this] {
      std::lock_guard lock(mutex);
      return recording;
    };
    env.game_running = [this] {
      std::lock_guard lock(mutex);
      return game;
    };
    env.library = [this] {
      std::lock_guard lock(mutex);
      ++library_asks;
      return library;
    };
    env.upload = [this](const std::string& id, const ProgressSink& progress) -> UploadResult {
      {
        std::lock_guard lock(mutex);
        uploaded.push_back(id);
      }
      // Called with the mutex released: an upload reports progress, progress emits a status, and
      // emit takes the same mutex, which would deadlock if it were still held here.
      if (upload) return upload(id, progress);
      return synced(id, "remote-" + id);
    };
    env.emit = [this](const records::CloudSyncStatus& status) {
      std::lock_guard lock(mutex);
      emitted.push_back(status);
    };
    return env;
  }

  static records::LibraryClip synced(const std::string& id, std::optional<std::string> remote) {
    records::LibraryClip clip;
    clip.id = id;
    clip.cloud_state = records::CloudState::Synced;
    clip.remote_clip_id = std::move(remote);
    return clip;
  }

  // Takes the lock so that a test can poll it while the daemon emits.
  std::size_t emitted_count() {
    std::lock_guard lock(mutex);
    return emitted.size();
  }
  std::vector<std::string> uploads() {
    std::lock_guard lock(mutex);
    return uploaded;
  }
};

class WorkerTest : public SyncFixture {
 protected:
  void SetUp() override {
    fresh();
    env_ = world_.environment();
  }
  // A failed ASSERT here ends only this helper, not the test that called it.
  void enqueue(std::string_view id, CloudSyncJobReason reason = CloudSyncJobReason::Manual) {
    ASSERT_TRUE(CloudSyncQueue::enqueue(*handle_, id, reason, false));
  }
  // One pass on the test's own thread, so its effects can be read as soon as it returns.
  PassEnd pass() { return run_cloud_sync_pass(*handle_, env_); }

  FakeWorld world_;
  WorkerEnvironment env_;
};

// The sign-in check comes before the library scan and the claim, but after the removal of
// automatic jobs.
TEST_F(WorkerTest, SignedOutPassesPauseClaimAndScanNothingButStillDropAutomaticJobs) {
  world_.signed_in = false;
  enqueue("auto", CloudSyncJobReason::Automatic);
  enqueue("man");
  // The order matters: the round with backup on must still find both jobs, since the second round
  // removes one for good.
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    world_.settings.automatic_sync = automatic;
    world_.emitted.clear();
    EXPECT_EQ(pass(), PassEnd::Wait);
    ASSERT_EQ(world_.emitted.size(), 1u);
    EXPECT_EQ(world_.emitted[0].paused_reason, "not_signed_in");
    EXPECT_EQ(world_.emitted[0].enabled, automatic);
    // With backup on, both "auto" and "man" stay queued; with it off, "auto" is dropped before the
    // status is built, which leaves 1.
    EXPECT_EQ(world_.emitted[0].queued, automatic ? 2u : 1u);
  }
  EXPECT_TRUE(world_.uploads().empty());
  EXPECT_EQ(world_.library_asks, 0);
  EXPECT_EQ(job("man").state, CloudSyncJobState::Queued);
}

TEST_F(WorkerTest, PauseReasonsFollowTheirOrderAndSwitches) {
  // Recording is checked before the game, so with both active the recording reason wins unless its
  // switch lets sync go on. A check that fails gives no reason to pause and leaves one debug line.
  struct Case {
    const char* name;
    std::expected<bool, std::string> recording;
    std::expected<bool, std::string> game;
    bool sync_while_recording;
    bool sync_while_game;
    std::optional<std::string> reason;
    const char* debug_log;
  } cases[] = {
      {"recording and game", true, true, false, false, "recording_active", nullptr},
      {"game only", false, true, false, false, "recognized_game_running", nullptr},
      {"recording allowed", true, true, true, false, "recognized_game_running", nullptr},
      {"both allowed", true, true, true, true, std::nullopt, nullptr},
      {"recorder fails", std::unexpected(std::string("no recorder")), false, false, false,
       std::nullopt, "failed to inspect recording state for cloud sync pause"},
      {"detection fails", false, std::unexpected(std::string("no windows")), false, false,
       std::nullopt, "failed to inspect game sources for cloud sync pause"},
  };
  // Gives the paused pass at the end a job it could have claimed.
  enqueue("a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world_.recording = c.recording;
    world_.game = c.game;
    world_.settings.sync_while_recording = c.sync_while_recording;
    world_.settings.sync_while_game_running = c.sync_while_game;
    // A new capture for each case, so the count of 1 below covers this case alone.
    log::Capture logs;
    EXPECT_EQ(cloud_sync_pause_reason(env_, world_.settings), c.reason);
    if (c.debug_log) EXPECT_EQ(logs.find(c.debug_log).size(), 1u);
  }
  // A paused pass scans the library but claims nothing.
  world_.recording = true;
  // Game detection still fails from the last case; that does not matter, as the recording check
  // returns first.
  world_.settings.sync_while_recording = false;
  // An empty library lets the scan run without adding jobs.
  world_.library = *adapters::library::SqliteClipLibrary::open_in_memory();
  EXPECT_EQ(pass(), PassEnd::Wait);
  EXPECT_EQ(world_.library_asks, 1);
  EXPECT_EQ(world_.emitted.back().paused_reason, "recording_active");
  EXPECT_TRUE(world_.uploads().empty());
}

TEST_F(WorkerTest, EachUploadOutcomeEndsTheJobAsItShould) {
  struct Case {
    const char* name;
    UploadResult result;
    bool completed;
    std::optional<std::string> last_error;
    const char* log;
  } cases[] = {
      {"error text", std::unexpected(std::string("cloud upload is not built yet")), false,
       "cloud upload is not built yet", "cloud sync job failed"},
      {"synced with a remote id", FakeWorld::synced("c", "r-1"), true, std::nullopt,
       "cloud sync job completed"},
      {"synced, nothing sent, empty id", FakeWorld::synced("c", ""), true, std::nullopt,
       "cloud sync job completed"},
      {"synced without an id", FakeWorld::synced("c", std::nullopt), true, std::nullopt,
       "cloud sync job completed"},
      {"another upload owns it",
       records::LibraryClip{.id = "c", .cloud_state = records::CloudState::Uploading}, false,
       "clip sync is already in progress",
       "cloud sync job did not complete because another upload owns this clip"},
  };
  // The cases share one clip id and one queue, so their order counts: the first leaves a failed
  // job and an error text, which the second has to clear.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One hour, far beyond the 30-second retry wait that the first case leaves on the job.
    advance_ms(3'600'000);
    ASSERT_TRUE(CloudSyncQueue::enqueue(*handle_, "c", CloudSyncJobReason::Manual, true));
    world_.upload = [&](const std::string&, const ProgressSink&) { return c.result; };
    log::Capture logs;
    world_.emitted.clear();
    EXPECT_EQ(pass(), PassEnd::Continue);
    EXPECT_EQ(logs.find(c.log).size(), 1u);
    // Before, when claimed, after.
    ASSERT_EQ(world_.emitted.size(), 3u);
    // The status sent after the claim is the one that shows the upload in progress.
    EXPECT_EQ(world_.emitted[1].uploading, 1u);
    // Read from the file rather than the handle, to show that the outcome was saved.
    const auto file = on_disk();
    EXPECT_EQ(file.last_error, c.last_error);
    if (c.completed) {
      EXPECT_TRUE(file.jobs.empty());
      EXPECT_EQ(file.last_completed_clip_id, "c");
      EXPECT_EQ(file.last_completed_at_ms, now());
      continue;
    }
    ASSERT_EQ(file.jobs.size(), 1u);
    EXPECT_EQ(file.jobs[0].state, CloudSyncJobState::Failed);
    // Both failing cases start without a job for this clip, the first in a new queue and the last
    // after a completed one, so the count is 1 each time.
    EXPECT_EQ(file.jobs[0].attempts, 1u);
    // A first failure puts the next attempt 30 seconds after the update.
    EXPECT_EQ(*file.jobs[0].next_attempt_at_ms - file.jobs[0].updated_at_ms, 30'000);
    EXPECT_EQ(world_.emitted[2].failed, 1u);
  }
}

TEST_F(WorkerTest, ProgressEmitsTheFirstThenOnePerQuarterSecondAndTheLastByte) {
  enqueue("p");
  world_.upload = [this](const std::string& id, const ProgressSink& progress) -> UploadResult {
    // Each pair is the milliseconds to wait before the report and the bytes it carries. 20 comes
    // 100 ms after the emitted 10 and is held back; 40 comes 249 ms after the emitted 30 and is
    // held back too, while 50, 1 ms later, reaches 250 and goes out.
    const std::pair<std::int64_t, std::uint64_t> reports[] = {{0, 10},   {100, 20}, {150, 30},
                                                              {249, 40}, {1, 50},   {10, 100}};
    for (auto [after_ms, bytes] : reports) {
      advance_ms(after_ms);
      progress(bytes, 100);
    }
    return FakeWorld::synced(id, "r");
  };
  EXPECT_EQ(pass(), PassEnd::Continue);
  std::vector<std::uint64_t> sent;
  for (const auto& status : world_.emitted) {
    // Leaves out the statuses from before the claim and after the end, where nothing is uploading.
    if (status.uploading == 1) sent.push_back(status.jobs.at(0).bytes_uploaded);
  }
  // The claim's own status (0 bytes), then 10, 30 (250 ms on), 50 (250 ms
  // on) and 100 (the last byte, 10 ms on).
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 10, 30, 50, 100}));
  EXPECT_EQ(on_disk().jobs.size(), 0u);
}

TEST_F(WorkerTest, SnapshotsOrderJobsByTheirNextTimeThenId) {
  enqueue("b");
  enqueue("a");
  advance_ms(5);
  enqueue("c");
  // "a" and "b" are due at the same time, so the id breaks the tie in the claim as well.
  ASSERT_EQ(CloudSyncQueue::claim_due_job(*handle_, true, 10).value()->clip_id, "a");
  // "a" (uploading) sorts by its update, level with "c": the id decides.
  advance_ms(1);
  // The smallest id but the latest time: it must come last, which shows that time is compared
  // before the id.
  enqueue("0");
  const auto status = CloudSyncQueue::status_snapshot(*handle_, true, std::nullopt);
  std::vector<std::string> order;
  for (const auto& j : status.jobs) order.push_back(j.clip_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "0"}));
  // "b", "c" and "0"; the claimed "a" is counted as uploading instead.
  EXPECT_EQ(status.queued, 3u);
  EXPECT_EQ(status.uploading, 1u);
}

TEST_F(WorkerTest, TheDaemonRestoresOnceRunsDueJobsBackToBackAndWakesOnAnEnqueue) {
  world_.restored = std::optional<std::string>("user-7");
  enqueue("one");
  enqueue("two");
  log::Capture logs;
  // The checks below are EXPECT and not ASSERT: an early return would destroy a thread that is
  // still joinable and end the whole process.
  std::thread worker([&] { cloud_sync_daemon(*handle_, env_); });
  // The worker waits on the clock only after a pass with nothing left to claim, so both uploads
  // are over by now.
  clock_->wait_for_waiters(1);
  EXPECT_EQ(world_.uploads(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(logs.field("cloud sync daemon restored auth session", "user_id"), "user-7");
  EXPECT_EQ(logs.find("cloud sync daemon started").size(), 1u);

  // The enqueue wakes the waiting worker: no time passes.
  const auto before = world_.emitted_count();
  enqueue("three");
  while (world_.uploads().size() < 3) std::this_thread::yield();
  // An upload is recorded when it begins; waiting for the worker to go idle again makes sure the
  // job has also been finished.
  clock_->wait_for_waiters(1);
  EXPECT_EQ(world_.uploads().back(), "three");
  EXPECT_GT(world_.emitted_count(), before);
  EXPECT_EQ(logs.find("cloud sync daemon restored auth session").size(), 1u);

  // Ten seconds without a wake-up start the next pass too.
  const auto idle = world_.emitted_count();
  // Exactly the worker's idle wait; a shorter step would leave it waiting and the loop below would
  // not end.
  advance_ms(10'000);
  while (world_.emitted_count() == idle) std::this_thread::yield();
  // The stop has to come before the join, or the loop would go on waiting.
  handle_->notifier().stop();
  worker.join();
  EXPECT_TRUE(on_disk().jobs.empty());
}

}  // namespace
}  // namespace torvex::cloud_sync::testing

namespace torvex::cloud_sync::testing {
namespace {

// Uses the plain fixture, since only the path is computed and no queue is loaded.
TEST_F(SyncFixture, TheQueueLivesInTheAppDataFolderElseInTheTemporaryOne) {
  EXPECT_EQ(cloud_sync_queue_path(),
            home_.root() / "config" / "app.torvexd.desktop" / "cloud-sync-queue.json");
  // Restores the folder lookup when the test ends, also if a check throws.
  platform::sim::ScopedReset reset{platform::sim::known_folders::reset};
  platform::sim::known_folders::fail_roaming(true);
  const auto fallback = cloud_sync_queue_path();
  // The process id keeps two running processes from sharing one fallback file.
  EXPECT_EQ(fallback.filename(),
            "torvexd-cloud-sync-queue-" + std::to_string(::getpid()) + ".json");
  EXPECT_EQ(fallback.parent_path(), *platform::known_folders::temp_dir());
}

}  // namespace
}  // namespace torvex::cloud_sync::testing

namespace torvex::cloud_sync::testing {
namespace {

TEST_F(WorkerTest, TheDaemonStartsOnceAndAThreadThatCannotStartIsNotReportedAsRunning) {
  // Declared before both app handles, which are built on it, so it is destroyed after them.
  platform::shell::ManagedState states;
  {
    // The inner scope ends the simulated failure before the second half starts a real thread.
    platform::sim::ScopedReset reset{platform::sim::threads::reset};
    platform::sim::threads::fail_spawn(EAGAIN);
    app::AppHandle app(states);
    log::Capture logs;
    start_cloud_sync_daemon(handle_, app, env_);
    EXPECT_EQ(logs.find("failed to start cloud sync daemon").size(), 1u);
    // The failed start must take back its started mark; otherwise the next start on this handle
    // would return at once.
    EXPECT_FALSE(CloudSyncQueue::status_snapshot(*handle_, true, std::nullopt).running);
  }
  app::AppHandle app(states);
  start_cloud_sync_daemon(handle_, app, env_);
  start_cloud_sync_daemon(handle_, app, env_);  // a second start adds nothing
  // Waits until the thread has gone idle, so the waiter count below is settled.
  clock_->wait_for_waiters(1);
  EXPECT_TRUE(CloudSyncQueue::status_snapshot(*handle_, true, std::nullopt).running);
  // A second daemon on the same clock could show up here as a second waiter.
  EXPECT_EQ(clock_->waiter_count(), 1u);
  app.run_shutdown_hooks();  // stops and joins the thread
  // The hook joins the thread, so its wait is over when the hooks return.
  EXPECT_EQ(clock_->waiter_count(), 0u);
}

}  // namespace
}  // namespace torvex::cloud_sync::testing
