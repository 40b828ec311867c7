// The global-shortcut stand-in: the accelerator grammar and its identifiers,
// registration with its scripted failures and trace lines, and key events
// that reach the handler only for registered shortcuts.

#include "platform/shell/shortcut/shortcut.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/shell/shortcut/sim.h"
#include "platform/sim/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::shell::shortcut {
namespace {

TEST(Shortcut, ParsesAcceleratorsIntoIdentifiersOfModifiersAndKey) {
  struct Same {
    const char* a;
    const char* b;
  };
  // The pairs differ in order, case, spacing, a leading zero or an alias, none of which may change
  // the id.
  for (const Same s : {Same{"Ctrl+Shift+B", "shift + CTRL + b"}, Same{"F8", "f08"},
                       Same{"Control+Alt+Delete", "alt+commandorcontrol+delete"},
                       Same{"Super+Up", "Meta+ArrowUp"}, Same{"Cmd+Space", "win+space"}}) {
    ASSERT_TRUE(parse(s.a)) << s.a;
    ASSERT_TRUE(parse(s.b)) << s.b;
    EXPECT_EQ(parse(s.a)->id(), parse(s.b)->id()) << s.a << " / " << s.b;
  }
  // Modifiers sit above the 16 key bits, so Shift+F8 cannot equal plain F8.
  EXPECT_NE(parse("F8")->id(), parse("Shift+F8")->id());
  EXPECT_NE(parse("F8")->id(), parse("F9")->id());
  for (const char* key : {"A", "z", "0", "9", "F1", "F24", "Tab", "Enter", "Escape", "Insert",
                          "Home", "End", "PageUp", "PageDown", "Left", "Right", "Down", "Pause"}) {
    EXPECT_TRUE(parse(key)) << key;
  }

  struct Bad {
    const char* text;
    const char* error;
  };
  // Messages are compared in full, and they quote the text as the caller wrote it. F25 is one past
  // the last function key, and "Ctrl+" leaves an empty part after its plus.
  for (const Bad b : {Bad{"", "the shortcut is empty"}, Bad{"F25", "unknown key \"F25\""},
                      Bad{"A+B", "the shortcut \"A+B\" names two keys: A and B"},
                      Bad{"Ctrl+", "the shortcut \"Ctrl+\" has an empty part"},
                      Bad{"Ctrl++B", "the shortcut \"Ctrl++B\" has an empty part"},
                      Bad{"Ctrl+Shift", "the shortcut \"Ctrl+Shift\" has no key"},
                      Bad{"Num5", "unknown key \"Num5\""}}) {
    auto parsed = parse(b.text);
    ASSERT_FALSE(parsed) << b.text;
    EXPECT_EQ(parsed.error(), b.error);
  }
}

TEST(Shortcut, RegistersFailsOnDemandAndDeliversOnlyRegisteredKeys) {
  // Scripted failures live in process-wide state, so any left behind would reach later tests using
  // the same shortcuts.
  sim::ScopedReset reset{sim::shortcut::reset};
  test_support::ScopedTempHome home("torvex-shortcut", false);
  const auto trace_path = home.root() / "trace.jsonl";
  Trace trace(trace_path.string());
  // Plays the main thread's queue: work handed over by the service waits here until the test runs
  // it.
  std::vector<std::function<void()>> main_queue;
  Service service(&trace,
                  [&](std::function<void()> work) { main_queue.push_back(std::move(work)); });
  std::vector<std::pair<std::uint32_t, ShortcutState>> heard;
  service.set_handler([&](const Shortcut& s, const ShortcutEvent& e) {
    EXPECT_EQ(s.id(), e.id);
    heard.emplace_back(e.id, e.state);
  });

  // An unregistered but well-formed shortcut is no error; the event is dropped with false.
  EXPECT_EQ(*service.deliver("F8", ShortcutState::Pressed), false);
  ASSERT_TRUE(service.register_shortcut("F8"));
  // The spelling differs, but both texts have the same id, so this counts as a duplicate.
  EXPECT_EQ(service.register_shortcut("f8").error(), "the shortcut \"f8\" is already registered");
  EXPECT_EQ(*service.is_registered("F08"), true);
  EXPECT_EQ(*service.deliver("f8", ShortcutState::Pressed), true);
  EXPECT_EQ(*service.deliver("F8", ShortcutState::Released), true);
  EXPECT_TRUE(heard.empty()) << "handlers run on the main thread";
  // Both events were queued while F8 was registered, and they run in the order they were
  // delivered.
  for (auto& work : main_queue) work();
  const auto f8 = parse("F8")->id();
  EXPECT_EQ(heard, (std::vector<std::pair<std::uint32_t, ShortcutState>>{
                       {f8, ShortcutState::Pressed}, {f8, ShortcutState::Released}}));
  // Text that does not parse gives an error, unlike the plain false for an unregistered key.
  EXPECT_EQ(service.deliver("F25", ShortcutState::Pressed).error(), "unknown key \"F25\"");

  // Failures are filed by operation and id, so "f8" here also hits calls that spell it "F8".
  sim::shortcut::fail("register", "F7", "hotkey taken");
  sim::shortcut::fail("unregister", "f8", "busy");
  sim::shortcut::fail("is-registered", "F8", "query failed");
  EXPECT_EQ(service.register_shortcut("F7").error(), "hotkey taken");
  EXPECT_EQ(service.unregister("F8").error(), "busy");
  EXPECT_EQ(service.is_registered("F8").error(), "query failed");
  // F7 has a failure only for "register", so this query works, and it shows that the failed
  // registration left nothing behind.
  EXPECT_EQ(*service.is_registered("F7"), false);
  sim::shortcut::reset();
  // Succeeds because the scripted "busy" failure returned before the registration was erased; the
  // next call then finds nothing to remove.
  ASSERT_TRUE(service.unregister("F8"));
  EXPECT_EQ(service.unregister("F8").error(), "the shortcut \"F8\" is not registered");
  ASSERT_TRUE(service.register_shortcut("Ctrl+Shift+B"));

  std::ifstream in(trace_path);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Only the three successful changes are expected. Duplicates, scripted failures, queries and
  // deliveries add no line. The trace object is still alive here, so its records must already be
  // readable from the file.
  EXPECT_EQ(text,
            "{\"op\":\"shortcut-register\",\"name\":\"F8\",\"args\":[]}\n"
            "{\"op\":\"shortcut-unregister\",\"name\":\"F8\",\"args\":[]}\n"
            "{\"op\":\"shortcut-register\",\"name\":\"Ctrl+Shift+B\",\"args\":[]}\n");
}

}  // namespace
}  // namespace torvex::platform::shell::shortcut
