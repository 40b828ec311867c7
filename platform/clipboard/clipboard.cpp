/*
 * Keeps written text in one process-wide record and lets tests read it back or script a failure.
 * The service function and the test controls reach that record through world() and hold its mutex
 * for each access. A scripted failure lasts until fail() receives nullopt or reset() runs.
 */
#include "platform/clipboard/clipboard.h"

#include <mutex>
#include <optional>

#include "platform/clipboard/sim.h"

namespace torvex::platform::clipboard {
namespace {

struct World {
  std::mutex mutex;
  std::optional<std::string> text;
  std::optional<std::string> failure;
};

World& world() {
  static World w;
  return w;
}

}  // namespace

std::expected<void, std::string> write_text(std::string_view text) {
  auto& w = world();
  std::lock_guard lock(w.mutex);
  // A failing write returns before the store, so the earlier text stays readable.
  if (w.failure) return std::unexpected(*w.failure);
  w.text = std::string(text);
  return {};
}

}  // namespace torvex::platform::clipboard

namespace torvex::platform::sim::clipboard {

std::optional<std::string> text() {
  auto& w = platform::clipboard::world();
  std::lock_guard lock(w.mutex);
  return w.text;
}

void fail(std::optional<std::string> text) {
  auto& w = platform::clipboard::world();
  std::lock_guard lock(w.mutex);
  w.failure = std::move(text);
}

void reset() {
  auto& w = platform::clipboard::world();
  std::lock_guard lock(w.mutex);
  w.text.reset();
  w.failure.reset();
}

}  // namespace torvex::platform::sim::clipboard
