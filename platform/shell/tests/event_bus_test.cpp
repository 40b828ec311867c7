/*
 * Drives one bus through emits with and without a matching listener, collecting both sides in one
 * list to check delivery and order.
 */
#include "platform/shell/event_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvex::platform::shell {
namespace {

TEST(EventBus, DeliversToNamedListenersAndTheWebview) {
  Trace trace("");
  EventBus bus(trace);
  std::vector<std::string> heard;
  auto id = bus.listen("deep-link://new-url", [&](std::string_view p) {
    heard.push_back("native " + std::string(p));
    // A handler may listen again without deadlocking.
    bus.listen("other", [](std::string_view) {});
  });
  bus.set_webview_sink([&](std::string_view e, std::string_view p) {
    heard.push_back("webview " + std::string(e) + " " + std::string(p));
  });
  bus.emit("deep-link://new-url", R"(["a"])");
  bus.emit("unheard", "null");
  bus.unlisten(id);
  bus.emit("deep-link://new-url", "1");
  // Within the first emit the native listener comes before the webview. The unheard event and the
  // one after unlisten reach only the webview.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"native [\"a\"]", "webview deep-link://new-url [\"a\"]",
                                      "webview unheard null", "webview deep-link://new-url 1"}));
}

}  // namespace
}  // namespace torvex::platform::shell
