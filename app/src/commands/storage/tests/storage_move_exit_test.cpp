// Quitting while a storage move runs: the quit road takes the event sink
// away and waits for the batch, which stops after the clip it is moving, so
// the shell's events can go with the shell. Run under AddressSanitizer, a
// worker that still reached the freed sink fails here.

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/src/commands/storage/registry.h"
#include "app/src/commands/storage/storage_move.h"
#include "app/src/commands/storage/tests/storage_fixture.h"
#include "app/src/events/frontend_events.h"
#include "platform/shell/managed_state.h"

namespace torvex::commands::storage {
namespace {

namespace fs = std::filesystem;

class StorageMoveExit : public testing::StorageTest {};

TEST_F(StorageMoveExit, AQuitMidMoveStopsTheBatchAndSendsNothingAfter) {
  const fs::path dest = root() / "dest";
  fs::create_directories(dest);
  ASSERT_TRUE(save_storage_registry({{{"loc-d", dest.string(), "dest"}}, ""}));
  for (const char* id : {"one", "two"}) {
    write_file(root() / "a" / (std::string(id) + ".mp4"), id);
    add_clip(id, (root() / "a" / (std::string(id) + ".mp4")).string());
  }

  std::mutex sent_mutex;
  std::vector<std::string> sent;
  auto events = std::make_unique<events::FrontendEvents>(
      events::Shell{[&](std::string_view, const std::string& payload) {
                      const std::scoped_lock lock(sent_mutex);
                      sent.push_back(payload);
                    },
                    [] { return true; }});
  platform::shell::ManagedState states;
  app::AppHandle app{states};
  app.set_events(events.get());
  app::StorageMoveState state;

  // The first clip's move holds until the quit road has begun and the
  // shell's events are gone.
  std::promise<void> moving;
  std::promise<void> saw_quit;
  std::promise<void> events_gone;
  auto gone = events_gone.get_future().share();
  MoveFileOps ops = system_move_ops();
  auto hold_first = [&, first = std::make_shared<std::once_flag>()] {
    std::call_once(*first, [&] {
      moving.set_value();
      {
        std::unique_lock lock(state.worker->mutex);
        state.worker->changed.wait(lock, [&] { return state.worker->stopping; });
      }
      saw_quit.set_value();
      gone.wait();
    });
  };
  ops.rename = [&, rename = ops.rename](const fs::path& from, const fs::path& to) {
    hold_first();
    return rename(from, to);
  };
  ops.copy_entry = [&, copy = ops.copy_entry](const fs::path& from, const fs::path& to) {
    hold_first();
    return copy(from, to);
  };
  ASSERT_TRUE(begin_storage_move(app, library, state, "loc-d", std::nullopt, ops));

  moving.get_future().wait();
  std::future<bool> quit = std::async(std::launch::async, [&] {
    return stop_storage_move_for_exit(state, std::chrono::seconds(20));
  });
  saw_quit.get_future().wait();
  app.set_events(nullptr);
  events.reset();
  events_gone.set_value();
  EXPECT_TRUE(quit.get());

  EXPECT_EQ(sent.size(), 1u);  // the start only
  const auto progress = snapshot_storage_move(state);
  EXPECT_EQ(progress.completed, 1u);
  EXPECT_FALSE(progress.active);
  // The clip under way finished whole; the other was not begun.
  EXPECT_EQ((*library.library->get("one"))->local_path, (dest / "one.mp4").string());
  EXPECT_EQ(read_file(dest / "one.mp4"), "one");
  EXPECT_EQ((*library.library->get("two"))->local_path, (root() / "a" / "two.mp4").string());
  EXPECT_TRUE(fs::exists(root() / "a" / "two.mp4"));
  // Nothing runs any more: a second quit has nothing to wait for.
  EXPECT_TRUE(stop_storage_move_for_exit(state, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace torvex::commands::storage
