/*
 * Answers the folder, save and open calls from one shared queue that the sim functions fill,
 * instead of showing a window. The three calls draw on that same queue and each takes its front
 * entry, with one mutex guarding the whole state.
 */
#include "platform/dialogs/dialogs.h"

#include <deque>
#include <mutex>

#include "platform/dialogs/sim.h"

namespace torvex::platform::dialogs {
namespace {

struct World {
  std::mutex mutex;
  std::deque<std::optional<std::string>> choices;
  std::optional<std::string> failure;
};

World& world() {
  static World w;
  return w;
}

// A set failure wins over the queue and consumes nothing, so queued choices are still there once
// it is cleared. The empty test must come before front(), which is undefined on an empty deque.
Choice next_choice() {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  if (w.failure) return std::unexpected(*w.failure);
  if (w.choices.empty()) return std::optional<std::string>{};
  auto choice = std::move(w.choices.front());
  w.choices.pop_front();
  return choice;
}

}  // namespace

// What the dialog shows does not change the answer here, only the order.
Choice pick_folder(std::string_view) { return next_choice(); }
Choice save_file(std::string_view, std::string_view) { return next_choice(); }
Choice open_file(std::string_view) { return next_choice(); }

}  // namespace torvex::platform::dialogs

namespace torvex::platform::sim::dialogs {

void queue_choice(std::optional<std::string> path) {
  auto& w = platform::dialogs::world();
  std::lock_guard lock(w.mutex);
  w.choices.push_back(std::move(path));
}

void fail(std::optional<std::string> text) {
  auto& w = platform::dialogs::world();
  std::lock_guard lock(w.mutex);
  w.failure = std::move(text);
}

void reset() {
  auto& w = platform::dialogs::world();
  std::lock_guard lock(w.mutex);
  w.choices.clear();
  w.failure.reset();
}

}  // namespace torvex::platform::sim::dialogs
