/*
 * Checks the queue's rules and its file against a clock that the tests move by hand. Each test
 * loads a handle with `fresh()`, calls the `CloudSyncQueue` functions on it, then compares memory,
 * seen through `job()` or a snapshot, with the file, seen through `on_disk()` or its raw text. The
 * two can differ on purpose, as after a failed write or a progress report. The last test instead
 * forks a child that writes the real file and kills it midway, to show that a job reported as
 * queued is still there after a reload.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include <cerrno>
#include <string_view>
#include <vector>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/cloud_sync/tests/sync_fixture.h"
#include "core/src/log/log.h"

namespace torvex::cloud_sync::testing {
namespace {

// Compared byte for byte, so the layout counts too: two spaces of indent, absent values written as
// null and no newline at the end.
constexpr std::string_view kEmptyQueueFile =
    "{\n  \"jobs\": [],\n  \"lastCompletedClipId\": null,\n  \"lastCompletedAtMs\": null,\n"
    "  \"lastError\": null\n}";
constexpr std::int64_t kMinuteMs = 60'000;

using QueueFileTest = SyncFixture;
using QueueRulesTest = SyncFixture;

// Keeps the order of the jobs, so a comparison with a list checks the sorting as well as the
// membership.
std::vector<std::string> ids_of(const std::vector<CloudSyncJob>& jobs) {
  std::vector<std::string> ids;
  for (const auto& j : jobs) ids.push_back(j.clip_id);
  return ids;
}

// Shows whether a file was rewritten even when the new bytes equal the old ones, which a
// comparison of the text would miss. If `stat` fails, the expectation records it and the zeroed
// struct gives 0.
std::int64_t mtime_ns(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST_F(QueueFileTest, EmptyQueueIsWrittenAsTheGoldenBytesInANewFolder) {
  auto& handle = fresh();
  ASSERT_FALSE(std::filesystem::exists(queue_path().parent_path()));
  // The retry writes the file even when it resets nothing, so it serves here and in later tests to
  // force a write without changing a job.
  auto reset = CloudSyncQueue::retry_failed(handle);
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(*reset, 0u);
  EXPECT_EQ(read_text(queue_path()), kEmptyQueueFile);
}

TEST_F(QueueFileTest, LoadKeepsTheLastDuplicateRequeuesUploadsAndWritesInByteOrder) {
  // The input mixes unknown keys, which the load must accept, with a repeated id "a", an
  // interrupted upload "b" and optional fields that are left out.
  write_text(queue_path(), R"({"future": 1, "jobs": [
    {"clipId":"b","state":"uploading","reason":"automatic","attempts":2,"bytesTotal":90,
     "bytesUploaded":40,"startedAtMs":5,"createdAtMs":1,"updatedAtMs":6},
    {"clipId":"a","state":"queued","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2,
     "nextAttemptAtMs":3},
    {"clipId":"a","state":"queued","reason":"manual","attempts":4,"createdAtMs":1,"updatedAtMs":2,
     "nextAttemptAtMs":3,"extra":true},
    {"clipId":"B","state":"queued","reason":"startup_scan","attempts":0,"createdAtMs":7,
     "updatedAtMs":7}],
    "lastCompletedClipId":"z","lastCompletedAtMs":11})");
  log::Capture logs;
  auto& handle = fresh();
  const auto loaded_at = now();
  EXPECT_TRUE(logs.find("failed to load cloud sync queue; starting empty").empty());
  // Moving the clock between load and write tells the two times apart: the due time of "b" checked
  // below must be the moment of the load, not that of the write five seconds later.
  advance_ms(5000);
  ASSERT_TRUE(CloudSyncQueue::retry_failed(handle));

  const auto file = on_disk();
  // Upper case sorts before lower case by byte value: "B" is 0x42, "a" is 0x61 and "b" is 0x62.
  ASSERT_EQ(ids_of(file.jobs), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_EQ(file.jobs[1].attempts, 4u);
  const auto& b = file.jobs[2];
  // An upload found in the file has no worker behind it any more, so it returns to the queue and
  // is due at once. Its attempts, byte counts and earlier times stay as they were.
  EXPECT_EQ(b.state, CloudSyncJobState::Queued);
  EXPECT_EQ(b.attempts, 2u);
  EXPECT_EQ(b.next_attempt_at_ms, loaded_at);
  EXPECT_EQ(b.updated_at_ms, 6);
  EXPECT_EQ(b.started_at_ms, 5);
  EXPECT_EQ(b.bytes_total, 90u);
  EXPECT_EQ(b.bytes_uploaded, 40u);
  EXPECT_EQ(file.last_completed_clip_id, "z");
  EXPECT_EQ(file.last_error, std::nullopt);
}

TEST_F(QueueFileTest, TheLaterOfTwoJobsWithOneIdIsKept) {
  write_text(queue_path(), R"({"jobs": [
    {"clipId":"a","state":"queued","reason":"manual","attempts":1,"createdAtMs":1,"updatedAtMs":2},
    {"clipId":"a","state":"queued","reason":"manual","attempts":4,"createdAtMs":1,"updatedAtMs":2}]})");
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::retry_failed(handle));
  const auto file = on_disk();
  ASSERT_EQ(file.jobs.size(), 1u);
  EXPECT_EQ(file.jobs[0].attempts, 4u);
  // The two byte counts differ when the file leaves them out: the total is unknown and stays
  // empty, while the uploaded count becomes 0.
  EXPECT_EQ(file.jobs[0].bytes_total, std::nullopt);
  EXPECT_EQ(file.jobs[0].bytes_uploaded, 0u);
}

TEST_F(QueueFileTest, ABadFileWarnsStartsEmptyAndStaysUntilTheFirstWrite) {
  // A job without its closing brace and without `updatedAtMs`, so that a case can close it as it
  // is or add the missing key, once or twice.
  constexpr std::string_view kJob =
      R"("clipId":"a","state":"queued","reason":"manual","attempts":0,"createdAtMs":1)";
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error_names;  // a word the reader's text must hold
  } cases[] = {
      {"no updatedAtMs", "{\"jobs\":[{" + std::string(kJob) + "}]}", "updatedAtMs"},
      {"unknown state",
       R"({"jobs":[{"clipId":"a","state":"paused","reason":"manual","attempts":0,"createdAtMs":1,"updatedAtMs":1}]})",
       "paused"},
      {"key twice", "{\"jobs\":[{" + std::string(kJob) + R"(,"updatedAtMs":1,"updatedAtMs":2}]})",
       "updatedAtMs"},
      {"no jobs", R"({"lastError":null})", "jobs"},
      {"not json", "{\"jobs\": [", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(queue_path(), c.text);
    log::Capture logs;
    auto& handle = fresh();
    const auto warnings = logs.find("failed to load cloud sync queue; starting empty");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(logs.field("failed to load cloud sync queue; starting empty", "path"),
              queue_path().string());
    const auto error = logs.field("failed to load cloud sync queue; starting empty", "error");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(c.error_names), std::string::npos) << *error;
    const auto status = CloudSyncQueue::status_snapshot(handle, false, std::nullopt);
    EXPECT_TRUE(status.jobs.empty());
    // Loading leaves the rejected file as it was, so its text can still be looked at. The next
    // successful change replaces it whole: after the enqueue below only "c" is on disk.
    EXPECT_EQ(read_text(queue_path()), c.text);
    ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "c", CloudSyncJobReason::Manual, false));
    EXPECT_EQ(ids_of(on_disk().jobs), std::vector<std::string>{"c"});
  }
}

TEST_F(QueueFileTest, AMissingFileIsSilentAndAnUnreadableOneWarns) {
  {
    log::Capture logs;
    fresh();
    EXPECT_TRUE(logs.find("failed to load cloud sync queue; starting empty").empty());
  }
  std::filesystem::create_directories(queue_path());
  log::Capture logs;
  auto& handle = fresh();
  EXPECT_EQ(logs.find("failed to load cloud sync queue; starting empty").size(), 1u);
  // A directory in the file's place: the write fails with the system's text.
  auto queued = CloudSyncQueue::enqueue(handle, "a", CloudSyncJobReason::Manual, false);
  ASSERT_FALSE(queued);
  EXPECT_FALSE(queued.error().empty());
  // A failed write does not undo the change in memory. The caller gets an error, yet the job is
  // queued and goes to disk with the next write that succeeds.
  EXPECT_EQ(CloudSyncQueue::status_snapshot(handle, false, std::nullopt).queued, 1u);
}

TEST_F(QueueFileTest, AFailedWriteKeepsTheOldBytesAndTheNextWriteCatchesUp) {
  namespace sim = platform::sim::fs;
  // The simulated disk fails in turn while the bytes are written, while they are flushed and while
  // the finished file is moved into place. In all three cases the old file must survive, because
  // it is replaced only by the move.
  for (auto point : {sim::Point::Write, sim::Point::Flush, sim::Point::Move}) {
    std::filesystem::remove_all(queue_path().parent_path());
    auto& handle = fresh();
    ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "a", CloudSyncJobReason::Manual, false));
    const auto before = read_text(queue_path());
    sim::fail_at(point, ENOSPC);
    auto failed = CloudSyncQueue::enqueue(handle, "b", CloudSyncJobReason::Manual, false);
    ASSERT_FALSE(failed);
    // The system's text for ENOSPC is "No space left on device", so this word shows that the cause
    // reaches the caller.
    EXPECT_NE(failed.error().find("space"), std::string::npos) << failed.error();
    EXPECT_EQ(read_text(queue_path()), before);
    sim::clear(point);
    // Nothing but the file itself is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(queue_path().parent_path()),
                            std::filesystem::directory_iterator{}),
              1);
    ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "c", CloudSyncJobReason::Manual, false));
    // The refused "b" is here as well: a write covers the whole queue, so the one for "c" also
    // brings the earlier change to disk.
    EXPECT_EQ(ids_of(on_disk().jobs), (std::vector<std::string>{"a", "b", "c"}));
  }
}

TEST_F(QueueFileTest, LoadRemovesTheTemporariesAKillLeft) {
  write_text(queue_path(), kEmptyQueueFile);
  const auto dir = queue_path().parent_path();
  write_text(dir / "queue.json.4242-1.tmp", "{\"jobs\":");
  write_text(dir / "queue.json.notes", "mine");
  fresh();
  // Only the name that ends as a temporary is removed. The neighbour that merely shares the start
  // of the name is somebody else's file and stays.
  EXPECT_FALSE(std::filesystem::exists(dir / "queue.json.4242-1.tmp"));
  EXPECT_TRUE(std::filesystem::exists(dir / "queue.json.notes"));
}

TEST_F(QueueRulesTest, EnqueueTrimsResetsAndLeavesExistingJobsAlone) {
  auto& handle = fresh();
  // U+3000 is the ideographic space, so trimming covers more than the ASCII blanks. Nothing is
  // left of this id, which makes it a missing one.
  EXPECT_EQ(CloudSyncQueue::enqueue(handle, " \t\u3000", CloudSyncJobReason::Manual, true).error(),
            kClipIdRequired);
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "  X ", CloudSyncJobReason::Automatic, false));
  const auto created = now();
  EXPECT_EQ(job("X").reason, CloudSyncJobReason::Automatic);
  EXPECT_EQ(job("X").next_attempt_at_ms, created);

  // Without reset an existing job is not touched, nor is its file.
  const auto stamp = mtime_ns(queue_path());
  advance_ms(1000);
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "X", CloudSyncJobReason::Manual, false));
  EXPECT_EQ(job("X").reason, CloudSyncJobReason::Automatic);
  EXPECT_EQ(mtime_ns(queue_path()), stamp);

  // A reset of a job that failed five times makes it fresh but keeps its birth.
  for (int i = 0; i < 5; ++i) {
    // Forty minutes is longer than the longest back-off of thirty, so the job is due again in each
    // round.
    advance_ms(kMinuteMs * 40);
    // The result has two layers: `.value()` throws if the claim failed, and the assertion then
    // tests the optional, so finding no due job stops the test too.
    ASSERT_TRUE(CloudSyncQueue::claim_due_job(handle, true, 10).value());
    ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "X", "boom"));
  }
  EXPECT_EQ(job("X").attempts, 5u);
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "X", CloudSyncJobReason::Manual, true));
  auto reset = job("X");
  EXPECT_EQ(reset.state, CloudSyncJobState::Queued);
  EXPECT_EQ(reset.reason, CloudSyncJobReason::Manual);
  EXPECT_EQ(reset.attempts, 0u);
  EXPECT_EQ(reset.created_at_ms, created);
  EXPECT_EQ(reset.next_attempt_at_ms, now());
  EXPECT_EQ(reset.last_error, std::nullopt);

  // An uploading job ignores a reset.
  ASSERT_TRUE(CloudSyncQueue::claim_due_job(handle, true, 10).value());
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "X", CloudSyncJobReason::Manual, true));
  EXPECT_EQ(job("X").state, CloudSyncJobState::Uploading);
  // The claim just above raised the count from 0 to 1. A reset would have put it back to 0, so the
  // 1 shows that the running upload was left alone.
  EXPECT_EQ(job("X").attempts, 1u);
}

TEST_F(QueueRulesTest, BackOffGrowsFromThirtySecondsToHalfAnHour) {
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "a", CloudSyncJobReason::Manual, false));
  // The wait doubles from 30 s with each claim: the sixth gives 30 s times 32, which is 960 s. The
  // seventh would give 1,920 s and is cut to the limit of 1,800 s, as are later ones.
  const std::int64_t expected[] = {30'000,  60'000,  120'000,   240'000,
                                   480'000, 960'000, 1'800'000, 1'800'000};
  for (std::size_t claim = 1; claim <= std::size(expected); ++claim) {
    SCOPED_TRACE(claim);
    // The limit of 20 attempts stays out of reach of the eight claims, so only the due time can
    // hold the job back.
    auto claimed = CloudSyncQueue::claim_due_job(handle, true, 20);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->attempts, claim);
    ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "a", "network down"));
    const auto failed = job("a");
    EXPECT_EQ(*failed.next_attempt_at_ms - failed.updated_at_ms, expected[claim - 1]);
    // Not due a millisecond early; due on the dot.
    advance_ms(expected[claim - 1] - 1);
    EXPECT_FALSE(CloudSyncQueue::claim_due_job(handle, true, 20).value());
    advance_ms(1);
  }
}

TEST_F(QueueRulesTest, HourlyLimitGivesTheAttemptBackAndDefersEveryWaitingJob) {
  auto& handle = fresh();
  for (auto id : {"a", "b", "c"}) {
    ASSERT_TRUE(CloudSyncQueue::enqueue(handle, id, CloudSyncJobReason::Manual, false));
  }
  ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, true, 10).value()->clip_id, "a");
  // `mark_failed` receives nothing but the text, so the wording alone must tell the hourly limit
  // from an ordinary failure, which would count the attempt and wait 30 s.
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "a", "403: too many upload intents this hour"));
  const auto hour_later = now() + 3'600'000;
  // The claim had raised this to 1. Giving it back keeps a server-side limit from using up the
  // attempts allowed for the clip.
  EXPECT_EQ(job("a").attempts, 0u);
  for (auto id : {"a", "b", "c"}) EXPECT_GE(job(id).next_attempt_at_ms.value(), hour_later) << id;
  EXPECT_EQ(on_disk().last_error, "403: too many upload intents this hour");
  advance_ms(3'600'000 - 1);
  EXPECT_FALSE(CloudSyncQueue::claim_due_job(handle, true, 10).value());
}

TEST_F(QueueRulesTest, AFailureOfAnotherClipDefersAllWaitingJobsButARepeatOnlyItself) {
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "A", CloudSyncJobReason::Manual, false));
  for (auto id : {"B", "C"}) {
    ASSERT_TRUE(CloudSyncQueue::enqueue(handle, id, CloudSyncJobReason::Automatic, false));
  }
  // A fails twice in a row: only A moves.
  for (int i = 0; i < 2; ++i) {
    advance_ms(kMinuteMs * 5);
    // With automatic backup off only the manual job "A" can be claimed, which keeps "B" and "C"
    // waiting while "A" fails twice.
    ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, false, 10).value()->clip_id, "A");
    ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "A", "boom"));
  }
  const auto start = job("B").next_attempt_at_ms;
  // "B" and "C" are due at the same time and "A" is not due yet, so the next claim goes to "B" by
  // its smaller id.
  EXPECT_EQ(job("C").next_attempt_at_ms, start);
  EXPECT_EQ(*job("A").next_attempt_at_ms, now() + 60'000);

  // B fails right after: every waiting job waits at least for B's retry.
  ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, true, 10).value()->clip_id, "B");
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "B", "boom"));
  const auto b_retry = now() + 30'000;
  EXPECT_EQ(job("B").next_attempt_at_ms, b_retry);
  EXPECT_EQ(job("C").next_attempt_at_ms, b_retry);
  // The deferral only ever moves a job later. "C" was due before B's retry and is raised to 30 s
  // from now, while "A" already waits 60 s and must not be pulled forward.
  EXPECT_EQ(job("A").next_attempt_at_ms, now() + 60'000);  // already later: kept
}

TEST_F(QueueRulesTest, ClaimChoosesOnlyEligibleDueJobs) {
  // The clock moves by `advance` after the jobs are in place and before the claim. An empty
  // `claimed` means that no job may be handed out.
  struct Case {
    std::string_view name;
    std::vector<CloudSyncJob> jobs;
    bool automatic_on;
    std::uint32_t max_attempts;
    std::int64_t advance;
    std::optional<std::string> claimed;
  };
  auto& handle = fresh();
  const std::int64_t t0 = now();
  auto queued = [&](std::string id, CloudSyncJobReason reason, std::optional<std::int64_t> next,
                    std::uint32_t attempts = 0) {
    return CloudSyncJob{.clip_id = std::move(id),
                        .state = CloudSyncJobState::Queued,
                        .reason = reason,
                        .attempts = attempts,
                        .created_at_ms = t0,
                        .updated_at_ms = t0,
                        .next_attempt_at_ms = next};
  };
  auto with_state = [](CloudSyncJob j, CloudSyncJobState s) {
    j.state = s;
    return j;
  };
  using R = CloudSyncJobReason;
  // The pairs mark the edges of the rules. An upload counts as abandoned at exactly 1,800,000 ms,
  // one millisecond less is too early, and it counts from t0 because no start time is set. A
  // maximum of 0 still allows a job with no attempts but refuses one that has had its first. With
  // backup off, "c" wins although "a" and "b" are due earlier, because neither is manual. A
  // missing due time means "now" for a queued job but "never" for a failed one.
  const Case cases[] = {
      {"uploading not stale at 29:59.999",
       {with_state(queued("u", R::Manual, std::nullopt, 1), CloudSyncJobState::Uploading)},
       true,
       10,
       1'799'999,
       std::nullopt},
      {"uploading stale at 30:00",
       {with_state(queued("u", R::Manual, std::nullopt, 1), CloudSyncJobState::Uploading)},
       true,
       10,
       1'800'000,
       "u"},
      {"max 0 allows the first claim", {queued("a", R::Manual, t0)}, true, 0, 0, "a"},
      {"max 0 refuses the second",
       {with_state(queued("a", R::Manual, t0, 1), CloudSyncJobState::Failed)},
       true,
       0,
       0,
       std::nullopt},
      {"backup off claims manual only",
       {queued("a", R::Automatic, t0), queued("b", R::StartupScan, t0),
        queued("c", R::Manual, t0 + 5)},
       false,
       10,
       10,
       "c"},
      {"backup on takes the earliest",
       {queued("a", R::Automatic, t0 + 2), queued("b", R::StartupScan, t0 + 1)},
       true,
       10,
       10,
       "b"},
      {"ties go to the smaller id",
       {queued("b", R::Manual, t0), queued("a", R::Manual, t0)},
       true,
       10,
       0,
       "a"},
      {"queued without a next time is due",
       {queued("a", R::Manual, std::nullopt)},
       true,
       10,
       0,
       "a"},
      {"failed without a next time never is",
       {with_state(queued("a", R::Manual, std::nullopt, 1), CloudSyncJobState::Failed)},
       true,
       10,
       1'000'000'000,
       std::nullopt},
      {"not yet due", {queued("a", R::Manual, t0 + 10)}, true, 10, 9, std::nullopt},
  };
  // The cases share one handle and a clock that never goes back, so this sums up the time already
  // used. After the first two cases it is 1,799,999 + 1,800,000 = 3,599,999 ms, and the third case
  // shifts its times by that much.
  std::int64_t moved = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the jobs straight into memory under the lock, past the queue's own rules, which could
    // not produce all of these states. The file is not touched here.
    ASSERT_TRUE(handle.queue().with([&](CloudSyncQueue& q) {
      q.jobs.clear();
      for (const auto& j : c.jobs) {
        auto copy = j;
        // Times are relative to t0; the clock has moved for earlier cases.
        copy.created_at_ms += moved;
        copy.updated_at_ms += moved;
        if (copy.next_attempt_at_ms) *copy.next_attempt_at_ms += moved;
        q.jobs.emplace(copy.clip_id, copy);
      }
    }));
    advance_ms(c.advance);
    moved += c.advance;
    auto claimed = CloudSyncQueue::claim_due_job(handle, c.automatic_on, c.max_attempts);
    ASSERT_TRUE(claimed) << claimed.error();
    if (!c.claimed) {
      // The message dereferences the optional, which is sound because it is evaluated only when
      // the expectation fails, and that is when a job is present.
      EXPECT_FALSE(claimed->has_value()) << (*claimed)->clip_id;
      continue;
    }
    ASSERT_TRUE(claimed->has_value());
    const auto& got = **claimed;
    EXPECT_EQ(got.clip_id, *c.claimed);
    EXPECT_EQ(got.state, CloudSyncJobState::Uploading);
    EXPECT_EQ(got.started_at_ms, now());
    EXPECT_EQ(got.next_attempt_at_ms, std::nullopt);
    // The jobs were placed in memory only, so finding them all in the file shows that a claim
    // writes the whole queue and not just the claimed job.
    EXPECT_EQ(on_disk().jobs.size(), c.jobs.size());
  }
}

TEST_F(QueueRulesTest, ProgressIsCappedAndStaysInMemory) {
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "a", CloudSyncJobReason::Manual, false));
  ASSERT_TRUE(CloudSyncQueue::claim_due_job(handle, true, 10).value());
  // Read after the claim, which itself writes the file, so that a difference at the end could come
  // only from the progress reports.
  const auto written = read_text(queue_path());
  advance_ms(7);
  // A report of 120 of 100 bytes is stored as 100 of 100. The next one names a clip without a job
  // and must pass without effect.
  CloudSyncQueue::record_progress(handle, "a", 120, 100);
  CloudSyncQueue::record_progress(handle, "missing", 1, 2);
  EXPECT_EQ(job("a").bytes_uploaded, 100u);
  EXPECT_EQ(job("a").bytes_total, 100u);
  EXPECT_EQ(job("a").updated_at_ms, now());
  EXPECT_EQ(read_text(queue_path()), written);
}

TEST_F(QueueRulesTest, CancelAndRetryTreatTheQueueWideErrorDifferently) {
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "auto", CloudSyncJobReason::Automatic, false));
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "man", CloudSyncJobReason::Manual, false));
  ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, false, 10).value()->clip_id, "man");
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "man", "manual boom"));
  // No time passes after man's failure, yet "auto" is still due: the first failure in a fresh
  // queue does not push the other jobs back.
  ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, true, 10).value()->clip_id, "auto");
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "auto", "boom"));

  // The retry resets both as manual jobs and keeps the queue-wide error.
  ASSERT_EQ(CloudSyncQueue::retry_failed(handle).value(), 2u);
  EXPECT_EQ(on_disk().last_error, "boom");
  // The new reason decides the steps below: "auto" can now be claimed with backup off, and a
  // cancel of automatic jobs no longer removes it.
  EXPECT_EQ(job("auto").reason, CloudSyncJobReason::Manual);

  // While a failed job remains, a cancel keeps the error.
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "scan", CloudSyncJobReason::StartupScan, false));
  // Both jobs were reset at the same moment, so "auto" comes before "man" by id alone.
  ASSERT_EQ(CloudSyncQueue::claim_due_job(handle, false, 10).value()->clip_id, "auto");
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "auto", "still"));
  // Only "scan" is removed. "auto" stays as a failed manual job, and that is why the error is
  // kept.
  ASSERT_EQ(CloudSyncQueue::cancel_automatic_jobs(handle).value(), 1u);
  EXPECT_EQ(on_disk().last_error, "still");

  // With none failed, it clears it.
  ASSERT_TRUE(CloudSyncQueue::mark_completed(handle, "auto"));
  // A failure for a clip without a job is accepted and creates none, as the list of ids at the end
  // shows.
  ASSERT_TRUE(CloudSyncQueue::mark_failed(handle, "gone", "late"));
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "auto2", CloudSyncJobReason::Automatic, false));
  ASSERT_EQ(CloudSyncQueue::cancel_automatic_jobs(handle).value(), 1u);
  EXPECT_EQ(on_disk().last_error, std::nullopt);
  EXPECT_EQ(ids_of(on_disk().jobs), std::vector<std::string>{"man"});
  EXPECT_EQ(on_disk().last_completed_clip_id, "auto");
}

TEST_F(QueueRulesTest, LibraryScanAddsUnsyncedLocalClipsAndPrunesGoneOnes) {
  auto& handle = fresh();
  auto library = adapters::library::SqliteClipLibrary::open_in_memory();
  ASSERT_TRUE(library);
  auto clip = [](std::string id, records::CloudState state, bool local) {
    records::LibraryClip c;
    c.id = std::move(id);
    c.cloud_state = state;
    if (local) c.local_path = "/clips/" + c.id + ".mp4";
    return c;
  };
  // Only "new" may gain a job: "synced" is backed up already, "cloud-only" has no local file to
  // upload, and "busy" is in the queue from the enqueue below.
  for (const auto& c : {clip("new", records::CloudState::None, true),
                        clip("synced", records::CloudState::Synced, true),
                        clip("cloud-only", records::CloudState::None, false),
                        clip("busy", records::CloudState::Uploading, true)}) {
    ASSERT_TRUE((*library)->upsert(c));
  }
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "gone", CloudSyncJobReason::Manual, false));
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "busy", CloudSyncJobReason::Manual, false));
  log::Capture logs;
  auto added = CloudSyncQueue::enqueue_unsynced_library_clips(handle, **library,
                                                              CloudSyncJobReason::StartupScan);
  ASSERT_TRUE(added) << added.error();
  // The count covers additions only; the removal of "gone" is reported in the log instead.
  EXPECT_EQ(*added, 1u);
  EXPECT_EQ(ids_of(on_disk().jobs), (std::vector<std::string>{"busy", "new"}));
  // The scan ran with `StartupScan`, so the old reason shows that an existing job is not
  // overwritten.
  EXPECT_EQ(job("busy").reason, CloudSyncJobReason::Manual);
  EXPECT_EQ(logs.field("pruned cloud sync jobs whose clips are no longer in the local library",
                       "removed"),
            "1");
  // Nothing to change: no write.
  const auto stamp = mtime_ns(queue_path());
  advance_ms(1000);
  EXPECT_EQ(
      CloudSyncQueue::enqueue_unsynced_library_clips(handle, **library, CloudSyncJobReason::Manual)
          .value(),
      0u);
  EXPECT_EQ(mtime_ns(queue_path()), stamp);
}

TEST_F(QueueRulesTest, APoisonedLockRefusesEveryRuleAndEmptiesTheSnapshot) {
  auto& handle = fresh();
  ASSERT_TRUE(CloudSyncQueue::enqueue(handle, "a", CloudSyncJobReason::Manual, false));
  const auto before = read_text(queue_path());
  poison();
  const std::string poisoned = "cloud sync queue lock poisoned";
  EXPECT_EQ(CloudSyncQueue::enqueue(handle, "b", CloudSyncJobReason::Manual, false).error(),
            poisoned);
  EXPECT_EQ(CloudSyncQueue::claim_due_job(handle, true, 10).error(), poisoned);
  EXPECT_EQ(CloudSyncQueue::mark_failed(handle, "a", "x").error(), poisoned);
  EXPECT_EQ(CloudSyncQueue::mark_completed(handle, "a").error(), poisoned);
  EXPECT_EQ(CloudSyncQueue::retry_failed(handle).error(), poisoned);
  EXPECT_EQ(CloudSyncQueue::cancel_automatic_jobs(handle).error(), poisoned);
  // This rule returns nothing and so cannot report the lock. It must simply leave without a
  // change.
  CloudSyncQueue::record_progress(handle, "a", 1, 2);
  EXPECT_EQ(read_text(queue_path()), before);

  log::Capture logs;
  // The snapshot has no error result, so the poisoned lock is reported in `last_error`. The switch
  // and the pause reason come from the arguments and are therefore still right, while the jobs and
  // counts are empty.
  const auto status = CloudSyncQueue::status_snapshot(handle, true, "not_signed_in");
  EXPECT_EQ(logs.find("cloud sync queue lock poisoned while building status snapshot").size(), 1u);
  EXPECT_TRUE(status.enabled);
  EXPECT_EQ(status.paused_reason, "not_signed_in");
  EXPECT_TRUE(status.jobs.empty());
  EXPECT_EQ(status.queued, 0u);
  EXPECT_EQ(status.last_error, poisoned);
}

}  // namespace
}  // namespace torvex::cloud_sync::testing

namespace torvex::cloud_sync::testing {
namespace {

// The number of jobs a killed child answered: one byte each.
int drain_answers(int fd) {
  int answered = 0;
  char buffer[256];
  // Reading ends at 0 only once every write end of the pipe is closed. The caller must therefore
  // have closed its own and seen the child die, or this would wait forever.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answered += static_cast<int>(n);
  return answered;
}

// All rounds work on the same file, so the jobs of earlier rounds must survive the later kills as
// well, and `answered` grows across them.
TEST_F(QueueFileTest, KillsDuringEnqueuesLoseNoAnsweredJobAndInventNone) {
  std::set<std::string> answered;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto handle = CloudSyncQueue::load(queue_path(), clock_);
      // The loop has no exit of its own: the child leaves by the kill, or by `_exit` on an error,
      // which skips the test framework's clean-up in the copied process.
      for (int n = 0;; ++n) {
        const auto id = "r" + std::to_string(round) + "-" + std::to_string(n);
        if (!CloudSyncQueue::enqueue(*handle, id, CloudSyncJobReason::Manual, false)) ::_exit(3);
        // The byte is sent only after the enqueue has succeeded, so it stands for a job that is on
        // disk. A kill between the two leaves a job in the file that was never answered.
        const char byte = 1;
        if (::write(fds[1], &byte, 1) != 1) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Wait for a few answers, then read the file while the child writes on.
    char byte;
    // Waits for one to four answers, and the loop after it reads the file 0, 6, 12, 18 or 24
    // times. As 4 and 5 share no factor, the 20 rounds meet each pairing once, which spreads the
    // moment of the kill.
    for (int n = 0; n < 1 + round % 4; ++n) ASSERT_EQ(::read(fds[0], &byte, 1), 1);
    for (int n = 0; n < (round % 5) * 6; ++n) {
      EXPECT_TRUE(records::read_cloud_sync_queue(read_text(queue_path()))) << "a torn file";
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // An exit with code 3 or 4 would mean that the child's own enqueue or write had failed, so
    // only death by the signal counts.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Bytes sent before the kill stay readable in the pipe. In round 6, three answers are awaited;
    // if ten more are drained, the count is 13, so r6-0 to r6-12 must be held and r6-13 may be.
    const int count = 1 + round % 4 + drain_answers(fds[0]);
    ::close(fds[0]);

    log::Capture logs;
    auto& handle = fresh();
    EXPECT_TRUE(logs.find("failed to load cloud sync queue; starting empty").empty());
    const auto status_now = CloudSyncQueue::status_snapshot(handle, false, std::nullopt);
    std::set<std::string> held;
    for (const auto& j : status_now.jobs) held.insert(j.clip_id);
    for (int n = 0; n < count; ++n)
      answered.insert("r" + std::to_string(round) + "-" + std::to_string(n));
    for (const auto& id : answered) EXPECT_TRUE(held.contains(id)) << id;
    // At most the one in flight at the kill is there unanswered.
    const auto in_flight = "r" + std::to_string(round) + "-" + std::to_string(count);
    for (const auto& id : held) {
      EXPECT_TRUE(answered.contains(id) || id == in_flight) << id;
    }
    // An unanswered job that did reach the file stays there, so later rounds must expect it as
    // well.
    if (held.contains(in_flight)) answered.insert(in_flight);
    handle_.reset();
  }
}

}  // namespace
}  // namespace torvex::cloud_sync::testing
