// The background move: which clips a start picks, the events of a batch,
// one batch at a time, the status answer, and a worker that cannot start.

#include "app/src/commands/storage/storage_move.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "app/src/commands/storage/registry.h"
#include "app/src/commands/storage/tests/storage_fixture.h"
#include "app/src/events/frontend_events.h"
#include "core/src/json/codec.h"
#include "platform/shell/managed_state.h"
#include "platform/sim/sim.h"
#include "platform/sim/threads.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;
using records::StorageMoveProgress;

// Collects what the batch emits; waits for its last event without polling.
class EventLog {
 public:
  events::Shell shell() {
    return {[this](std::string_view name, const std::string& payload) {
              // Events can arrive from the worker thread while the test waits, so the list is
              // touched only under the lock.
              std::lock_guard lock(mutex_);
              EXPECT_EQ(name, "storage-move-progress");
              payloads_.push_back(payload);
              changed_.notify_all();
            },
            [] { return true; }};
  }
  // Waits until at least count events are in and the newest says done. The log is not emptied
  // between batches, so after an earlier batch the newest event already says done, and only count,
  // a running total, tells the batches apart. After 20 seconds it returns what it has, so a lost
  // event fails the caller's size check instead of hanging.
  std::vector<std::string> wait_for_done(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return payloads_.size() >= count &&
             payloads_.back().find(R"("done":true)") != std::string::npos;
    });
    return payloads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
};

class StorageMoveTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    app.set_events(&events);
    dest = root() / "dest";
    fs::create_directories(dest);  // made when the location was added
    ASSERT_TRUE(save_storage_registry({{{"loc-d", dest.string(), "dest"}}, ""}));
  }

  platform::shell::ManagedState states;
  app::AppHandle app{states};
  EventLog log;
  // Sends into log and must be declared after it: members are destroyed in reverse order, so the
  // log outlives the shell that points to it.
  events::FrontendEvents events{log.shell()};
  app::StorageMoveState state;
  fs::path dest;
};

// Six clips are stored and three are picked: one, two and three. That gives five events: the
// start, one per clip and the end.
TEST_F(StorageMoveTest, ABatchWithAMissingFileMovesTheOthersAndReportsNPlusTwoEvents) {
  EXPECT_EQ(snapshot_storage_move(state), StorageMoveProgress{});
  write_file(root() / "a" / "one.mp4", "1");
  write_file(root() / "a" / "three.mp4", "3");
  add_clip("one", (root() / "a" / "one.mp4").string());
  add_clip("two", (root() / "a" / "two.mp4").string());  // its file is gone
  add_clip("three", (root() / "a" / "three.mp4").string());
  add_clip("cloud", std::nullopt);
  write_file(dest / "there.mp4", "t");
  add_clip("there", (dest / "there.mp4").string());  // already in place
  // This clip's file is absent too, but that is not what keeps it out of the batch: two also lacks
  // its file and is picked, then counted as failed. The remote key set below is what sets this one
  // apart.
  auto share = add_clip("share", (root() / "a" / "share.mp4").string());
  share.remote_key = "shares/x";
  ASSERT_TRUE(library.library->upsert(share));

  auto started = begin_storage_move(app, library, state, "loc-d", std::nullopt);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->total, 3u);
  EXPECT_TRUE(started->active);

  const auto payloads = log.wait_for_done(5);
  ASSERT_EQ(payloads.size(), 5u);
  EXPECT_EQ(
      payloads.back(),
      R"({"active":false,"total":3,"completed":2,"failed":1,"currentTitle":null,)"
      R"("destinationId":"loc-d","done":true,"lastError":"This clip's file is missing on disk."})");
  EXPECT_NE(payloads[0].find(R"("active":true,"total":3,"completed":0)"), std::string::npos);
  // The status answer and the last event must be the same text, so an interface that missed the
  // event can still ask for the result.
  EXPECT_EQ(json::to_text(snapshot_storage_move(state)).value(), payloads.back());
  EXPECT_EQ((*library.library->get("one"))->local_path, (dest / "one.mp4").string());
  EXPECT_EQ((*library.library->get("three"))->local_path, (dest / "three.mp4").string());
  EXPECT_EQ((*library.library->get("share"))->local_path, (root() / "a" / "share.mp4").string());
}

// A bundle copied whole whose original cannot be removed has moved, and the
// batch's answer says what stayed behind.
TEST_F(StorageMoveTest, AnOriginalLeftBehindCountsAsMovedAndIsReported) {
  const std::string id = "0190a6e2-0000-7000-8000-0000000000b1";
  const fs::path bundle = root() / "a" / id;
  write_file(bundle / "clip.torvexclip.json", R"({"segments":[]})");
  add_clip(id, (bundle / "clip.torvexclip.json").string());
  MoveFileOps ops = system_move_ops();
  // EXDEV is what a rename between two file systems gives. It sends the move down the
  // copy-then-remove road although both folders lie in the same home.
  ops.rename = [](const fs::path&, const fs::path&) {
    return std::error_code(EXDEV, std::generic_category());
  };
  ops.remove_all = [&](const fs::path& p) {
    // Only the removal of the original is refused; any other removal goes to the real operation.
    if (p == bundle) return std::error_code(EACCES, std::generic_category());
    return system_move_ops().remove_all(p);
  };
  ASSERT_TRUE(begin_storage_move(app, library, state, "loc-d", std::nullopt, ops));
  const auto payloads = log.wait_for_done(3);
  ASSERT_EQ(payloads.size(), 3u);
  // lastError can be set on a move that succeeded: completed is 1 and failed is 0. The last raw
  // string needs its own delimiter because its text holds a closing bracket followed by a quote,
  // which would end a plain one.
  EXPECT_EQ(payloads.back(),
            R"({"active":false,"total":1,"completed":1,"failed":0,"currentTitle":null,)"
            R"("destinationId":"loc-d","done":true,"lastError":"couldn't remove the original )"
            R"x(folder after copying: Permission denied (0x80070005)"})x");
  EXPECT_EQ((*library.library->get(id))->local_path, (dest / id / "clip.torvexclip.json").string());
  EXPECT_TRUE(fs::exists(bundle));
}

TEST_F(StorageMoveTest, AnEmptyListFinishesAtOnceWithOneEvent) {
  write_file(root() / "a" / "one.mp4", "1");
  add_clip("one", (root() / "a" / "one.mp4").string());
  // An empty list picks nothing, whereas nullopt would have picked the clip above. With no clip to
  // move the start is also the end, so one event goes out and not two.
  auto started = begin_storage_move(app, library, state, "loc-d", std::vector<std::string>{});
  ASSERT_TRUE(started);
  const std::string want =
      R"({"active":false,"total":0,"completed":0,"failed":0,"currentTitle":null,)"
      R"("destinationId":"loc-d","done":true,"lastError":null})";
  EXPECT_EQ(json::to_text(*started).value(), want);
  EXPECT_EQ(log.wait_for_done(1), std::vector<std::string>{want});
}

TEST_F(StorageMoveTest, OnlyOneBatchRunsAtATime) {
  write_file(root() / "a" / "one.mp4", "1");
  add_clip("one", (root() / "a" / "one.mp4").string());
  std::promise<void> release;
  auto released = release.get_future().share();
  MoveFileOps held = system_move_ops();
  // Holds the worker inside its rename, so the batch is still unfinished when the second start is
  // tried. The shared future is captured by value, so every copy of these ops waits on the same
  // release.
  held.rename = [released](const fs::path& a, const fs::path& b) {
    released.wait();
    return system_move_ops().rename(a, b);
  };
  ASSERT_TRUE(begin_storage_move(app, library, state, "loc-d", std::nullopt, held));

  auto second = begin_storage_move(app, library, state, "loc-d", std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A move is already in progress.");
  EXPECT_TRUE(snapshot_storage_move(state).active);

  release.set_value();
  const auto payloads = log.wait_for_done(3);
  EXPECT_NE(payloads.back().find(R"("completed":1,"failed":0)"), std::string::npos);
  // Finished: the next start is accepted and replaces the record.
  auto third = begin_storage_move(app, library, state, "default", std::vector<std::string>{});
  // Starting straight after the last event works only if the record is closed before that event
  // goes out.
  ASSERT_TRUE(third);
  EXPECT_EQ(third->destination_id, "default");
}

TEST_F(StorageMoveTest, RefusesAnUnknownDestinationAndAnUnreadableState) {
  auto unknown = begin_storage_move(app, library, state, "loc-x", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "That location no longer exists.");

  (void)state.progress->with([](StorageMoveProgress&) -> int { throw std::runtime_error("x"); });
  // The exception thrown inside with() has left the progress record unusable. A start then
  // refuses, while the status answer falls back to the empty record.
  auto poisoned = begin_storage_move(app, library, state, "loc-d", std::nullopt);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "move state is unavailable");
  EXPECT_EQ(snapshot_storage_move(state), StorageMoveProgress{});
}

// The record was already written as running; without a worker it would
// stay so for good and refuse every later start.
TEST_F(StorageMoveTest, AWorkerThatCannotStartFinishesTheRecordWithItsError) {
  // Lifts the simulated failure even if an ASSERT leaves the test early.
  platform::sim::ScopedReset sim{platform::sim::threads::reset};
  write_file(root() / "a" / "one.mp4", "1");
  add_clip("one", (root() / "a" / "one.mp4").string());
  platform::sim::threads::fail_spawn(EAGAIN);
  auto started = begin_storage_move(app, library, state, "loc-d", std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().starts_with("couldn't start the storage move: failed to spawn thread"))
      << started.error();
  const auto now = snapshot_storage_move(state);
  EXPECT_FALSE(now.active);
  EXPECT_TRUE(now.done);
  EXPECT_EQ(now.last_error, started.error());
  // Two events come even without a worker, the last with done set, so a listener is not left
  // showing a running move.
  EXPECT_EQ(log.wait_for_done(2).size(), 2u);

  platform::sim::threads::reset();
  ASSERT_TRUE(begin_storage_move(app, library, state, "loc-d", std::nullopt));
  // The log still holds the two events of the failed start; this one-clip batch adds three, and 2
  // + 3 = 5.
  EXPECT_EQ(log.wait_for_done(5).size(), 5u);
}

}  // namespace
}  // namespace torvex::commands::storage
