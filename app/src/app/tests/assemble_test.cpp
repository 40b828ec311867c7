/*
 * Builds the managed states and shell services into a builder that writes a trace file, then
 * compares that file line by line with a fixed list. The states are registered first and the
 * services second, because the trace keeps call order and the list expects it. A last part looks
 * up two of the states to show they can be fetched by type.
 */
#include "app/src/app/assemble.h"
#include "app/src/app/context.h"
#include "app/src/auth/auth_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/src/app/managed_states.h"

namespace torvex::app {
namespace {

namespace fs = std::filesystem;

TEST(AssembleTest, TraceListsStatesThenServicesInOrder) {
  fs::path file = fs::temp_directory_path() / ("torvex-trace-" + std::to_string(::getpid()));
  // Clears any file left under the same process id, so the lines read back below come from this
  // run.
  fs::remove(file);
  platform::shell::ManagedState states;
  platform::shell::Trace trace(file.string());
  platform::shell::AppBuilder builder(states, trace);
  ::unsetenv("TORVEXD_API_URL");
  register_managed_states(builder, nullptr);
  add_shell_services(builder);
  // A second registration of a type keeps the first.
  EXPECT_FALSE(builder.manage("AppState", std::make_shared<AppState>()));

  // The trace object is still open here, so the test also relies on each entry having reached the
  // file by now.
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  fs::remove(file);
  const std::vector<std::string> expected = {
      R"({"op":"manage","name":"AppState","args":[]})",
      R"({"op":"manage","name":"HotkeyState","args":[]})",
      R"({"op":"manage","name":"AuthState","args":[]})",
      R"({"op":"manage","name":"StorageMoveState","args":[]})",
      R"({"op":"service","name":"single-instance","args":[]})",
      R"({"op":"service","name":"clipboard","args":[]})",
      R"({"op":"service","name":"dialogs","args":[]})",
      R"({"op":"service","name":"process","args":[]})",
      R"({"op":"service","name":"updater","args":[]})",
      R"({"op":"service","name":"deep-link","args":[]})",
      R"({"op":"service","name":"opener","args":[]})",
      R"({"op":"service","name":"notifications","args":[]})",
      R"({"op":"service","name":"global-shortcut","args":[]})",
      R"({"op":"service","name":"autostart","args":["--minimized"]})",
  };
  // Four states and ten services make fourteen lines; the refused second AppState must add none.
  EXPECT_EQ(lines, expected);
  ASSERT_NE(states.state<auth::AuthState>(), nullptr);
  EXPECT_EQ(states.state<auth::AuthState>()->base_url(), built_in_api_base());
  EXPECT_NE(states.state<StorageMoveState>(), nullptr);
}

}  // namespace
}  // namespace torvex::app
