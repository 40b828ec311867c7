// The caption job registry: admission, cancellation while work runs, the
// one permit handed on in arrival order, and the refusal texts.

#include "app/src/commands/caption_jobs/caption_jobs.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/regex.h"

namespace torvex::commands::caption_jobs {
namespace {

// Continuations the registry posts, run when the test says so.
struct PostQueue {
  std::deque<std::function<void()>> tasks;
  Poster poster() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

// One acquire's outcome, kept so the test decides when the guard ends.
struct Slot {
  std::optional<Acquired> result;
};

void acquire_into(CaptionJobRegistry& registry, const std::string& id, PostQueue& queue,
                  Slot& slot) {
  registry.acquire(id, queue.poster(),
                   [&slot](Acquired result) { slot.result = std::move(result); });
}

std::string refusal(const Slot& slot) {
  if (!slot.result) return "<waiting>";
  if (*slot.result) return "<guard>";
  return slot.result->error();
}

TEST(CaptionJobRegistry, IdsAreVersionSevenUuidsAndOneJobAtATime) {
  CaptionJobRegistry registry;
  auto first = registry.begin();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(test_support::regex_match(
      *first, "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"))
      << *first;
  EXPECT_EQ(registry.begin().error(), kAlreadyActiveText);
  // The first id stays valid after the refused begin.
  PostQueue queue;
  Slot slot;
  acquire_into(registry, *first, queue, slot);
  EXPECT_EQ(refusal(slot), "<guard>");
  slot.result.reset();
  ASSERT_TRUE(registry.cancel(*first).has_value());
  auto second = registry.begin();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
}

// Each row: what happens before an acquire of `id`, and what it answers.
TEST(CaptionJobRegistry, CancelAndAcquireTable) {
  struct Row {
    const char* name;
    std::function<std::string(CaptionJobRegistry&)> setup;  // the id to acquire
    std::string_view want;
  };
  std::vector<Row> rows = {
      {"no job", [](CaptionJobRegistry&) { return std::string("x"); }, kNoJobText},
      {"another id",
       [](CaptionJobRegistry& r) {
         (void)r.begin();
         return std::string("x");
       },
       kNoLongerActiveText},
      {"cancelled and forgotten",
       [](CaptionJobRegistry& r) {
         auto id = *r.begin();
         (void)r.cancel(id);
         return id;
       },
       kNoJobText},
      {"poisoned",
       [](CaptionJobRegistry& r) {
         auto id = *r.begin();
         r.poison_for_tests();
         return id;
       },
       kPoisonedText},
      {"its own id", [](CaptionJobRegistry& r) { return *r.begin(); }, "<guard>"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CaptionJobRegistry registry;
    PostQueue queue;
    Slot slot;
    acquire_into(registry, row.setup(registry), queue, slot);
    EXPECT_EQ(refusal(slot), row.want);
    // A refusal gives the permit back: the next acquire is answered at once.
    Slot next;
    acquire_into(registry, "y", queue, next);
    if (row.want != "<guard>") {
      EXPECT_TRUE(next.result.has_value());
    }
  }
}

TEST(CaptionJobRegistry, CancelAnswers) {
  CaptionJobRegistry registry;
  EXPECT_TRUE(registry.cancel("anything").has_value()) << "no job: harmless";
  auto id = *registry.begin();
  EXPECT_EQ(registry.cancel("x").error(), kIdMismatchText);
  PostQueue queue;
  Slot slot;
  acquire_into(registry, id, queue, slot);
  ASSERT_EQ(refusal(slot), "<guard>") << "a wrong-id cancel leaves the job running";
  EXPECT_FALSE((*slot.result)->cancelled());
  slot.result.reset();
  registry.poison_for_tests();
  EXPECT_EQ(registry.cancel(id).error(), kPoisonedText);
  EXPECT_EQ(registry.begin().error(), kPoisonedText);
}

TEST(CaptionJobRegistry, CancelWithALiveGuardWaitsForItsRelease) {
  CaptionJobRegistry registry;
  auto id = *registry.begin();
  PostQueue queue;
  Slot running;
  acquire_into(registry, id, queue, running);
  ASSERT_EQ(refusal(running), "<guard>");

  // A second acquire of the same job waits behind the running one.
  Slot waiting;
  acquire_into(registry, id, queue, waiting);
  EXPECT_EQ(refusal(waiting), "<waiting>");

  ASSERT_TRUE(registry.cancel(id).has_value());
  EXPECT_TRUE((*running.result)->cancelled()) << "the flag is set at once";
  EXPECT_EQ(registry.begin().error(), kAlreadyActiveText);

  running.result.reset();  // the guard ends: the waiter gets the permit
  ASSERT_EQ(queue.tasks.size(), 1u);
  queue.run_all();
  // The last guard ended the cancelled job, so the waiter finds none.
  EXPECT_EQ(refusal(waiting), kNoJobText);
  auto next = registry.begin();
  ASSERT_TRUE(next.has_value()) << "the cancelled job is forgotten with its last guard";

  // A job that finished normally stays active after its guard ends.
  Slot done;
  acquire_into(registry, *next, queue, done);
  ASSERT_EQ(refusal(done), "<guard>");
  done.result.reset();
  EXPECT_EQ(registry.begin().error(), kAlreadyActiveText);
  Slot again;
  acquire_into(registry, *next, queue, again);
  EXPECT_EQ(refusal(again), "<guard>");
}

TEST(CaptionJobRegistry, FiveWaitersProceedInArrivalOrder) {
  CaptionJobRegistry registry;
  auto id = *registry.begin();
  PostQueue queue;
  Slot holder;
  acquire_into(registry, id, queue, holder);
  ASSERT_EQ(refusal(holder), "<guard>");
  std::vector<int> order;
  std::vector<std::optional<CaptionJobGuard>> guards(5);
  for (int i = 0; i < 5; ++i) {
    registry.acquire(id, queue.poster(), [&, i](Acquired result) {
      ASSERT_TRUE(result.has_value());
      order.push_back(i);
      guards[i].emplace(std::move(*result));
    });
  }
  EXPECT_TRUE(order.empty());
  holder.result.reset();
  for (int i = 0; i < 5; ++i) {
    queue.run_all();
    ASSERT_EQ(order.size(), static_cast<std::size_t>(i + 1));
    // Only one holds the permit: ending it hands the permit to the next.
    guards[order.back()].reset();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(check_caption_cancelled(std::atomic<bool>{true}).error(), kCancelledText);
  EXPECT_TRUE(check_caption_cancelled(std::atomic<bool>{false}).has_value());
}

TEST(CaptionJobRegistry, CancelActiveForgetsAnIdleJob) {
  CaptionJobRegistry registry;
  EXPECT_EQ(registry.cancel_active(), std::nullopt);
  auto id = *registry.begin();
  EXPECT_EQ(registry.cancel_active(), id);
  EXPECT_TRUE(registry.begin().has_value());
}

}  // namespace
}  // namespace torvex::commands::caption_jobs
