/*
 * Holds the listeners and one webview sink under a mutex; emit snapshots both, traces the event
 * name and then calls them unlocked.
 */
#include "platform/shell/event_bus.h"

#include <algorithm>

namespace torvex::platform::shell {

std::uint64_t EventBus::listen(std::string event, Handler handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  // Must come before the push_back, which moves the name away.
  trace_.record("listen", event);
  listeners_.push_back({id, std::move(event), std::move(handler)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

void EventBus::set_webview_sink(WebviewSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void EventBus::emit(std::string_view event, std::string_view payload_json) {
  std::vector<Handler> handlers;
  WebviewSink sink;
  {
    // Copied out so a handler may listen or emit without deadlocking.
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event) handlers.push_back(l.handler);
    }
    sink = sink_;
  }
  // Names only: payloads may carry private data.
  trace_.record("emit", event);
  // Handlers run in registration order, then the sink. One removed after the snapshot can still be
  // called by this emit.
  for (const auto& h : handlers) h(payload_json);
  if (sink) sink(event, payload_json);
}

}  // namespace torvex::platform::shell
