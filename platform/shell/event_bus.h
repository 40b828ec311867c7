#pragma once
// The shell's named events: native listeners (the deep-link listener, the
// tray) and the webview side (the bridge's event sockets) hear every emit.
// Thread-safe; handlers run on the emitting thread, outside the lock.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/trace.h"

namespace torvex::platform::shell {

class EventBus {
 public:
  using Handler = std::function<void(std::string_view payload_json)>;
  using WebviewSink = std::function<void(std::string_view event, std::string_view payload_json)>;

  explicit EventBus(Trace& trace) : trace_(trace) {}

  /// Adds a native listener of `event`; the id removes it.
  std::uint64_t listen(std::string event, Handler handler);
  void unlisten(std::uint64_t id);

  /// Where events for the interface go (the bridge); none until set.
  void set_webview_sink(WebviewSink sink);

  /// Sends `event` to the listeners of that name and to the interface.
  void emit(std::string_view event, std::string_view payload_json);

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    Handler handler;
  };
  Trace& trace_;
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;        // guarded by mutex_
  std::vector<Listener> listeners_;  // guarded by mutex_
  WebviewSink sink_;                 // guarded by mutex_
};

}  // namespace torvex::platform::shell
