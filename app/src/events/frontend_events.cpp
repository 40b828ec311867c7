#include "app/src/events/frontend_events.h"

#include "core/src/json/writer.h"

namespace torvex::events {

FrontendEvents::FrontendEvents(Shell shell) : shell_(std::move(shell)) {}

void FrontendEvents::send(std::string_view event, const std::string& payload_json) const {
  if (!shell_.emit) return;
  try {
    shell_.emit(event, payload_json);
  } catch (...) {
    // An emit failure loses that one event, never the caller's thread.
  }
}

void FrontendEvents::emit_text_when_ready(std::string_view event, std::string payload_json) {
  auto value = json::parse(payload_json);
  if (!value) return;
  bool direct = false;
  {
    // Deciding "emit now or queue" under the same lock that
    // mark_frontend_ready takes the list with means no event can be appended
    // after the drain it would have needed.
    std::lock_guard lock(mutex_);
    if (ready_.load() && shell_.main_window_exists && shell_.main_window_exists()) {
      direct = true;
    } else {
      pending_.emplace_back(std::string(event), std::move(*value));
      if (pending_.size() > kMaxPending) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                                pending_.size() - kMaxPending));
      }
    }
  }
  if (direct) send(event, payload_json);
}

void FrontendEvents::mark_frontend_ready() {
  std::vector<std::pair<std::string, json::Value>> taken;
  {
    std::lock_guard lock(mutex_);
    ready_.store(true);
    taken.swap(pending_);
  }
  // Objects come out with sorted keys: the value type orders them.
  for (const auto& [event, value] : taken) send(event, json::write(value));
}

void FrontendEvents::mark_frontend_unloaded() {
  std::lock_guard lock(mutex_);
  ready_.store(false);
}

std::size_t FrontendEvents::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace torvex::events
