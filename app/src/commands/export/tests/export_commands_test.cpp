// The export commands through the command table: the body runs as a task of
// the blocking pool, never on the dispatching thread, and answers what the
// save or import gives, texts included.

#include "app/src/commands/export/export_commands.h"

#include "app/src/commands/export/export_save.h"
#include "app/src/commands/export/media_import.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/library/library_state.h"
#include "core/src/json/codec.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;

// Sets up a command table over a catalog in the temporary home. Tasks for the blocking pool are
// queued instead of run, which lets call() tell work done while dispatching from work handed to
// the pool.
class ExportCommandsTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto opened = adapters::library::SqliteClipLibrary::open(root() / "library.db");
    ASSERT_TRUE(opened) << opened.error().display();
    states_.manage(std::make_shared<library::LibraryState>(library::LibraryState{*opened}));
    // The async pool runs its task at once; blocking-pool tasks wait here.
    app_.set_spawners([](app::AppHandle::Task t) { t(); },
                      [this](app::AppHandle::Task t) { blocking_.push_back(std::move(t)); });
    register_export_commands(table_);
  }

  // Dispatches, checks nothing is answered before the blocking pool ran the
  // body, then runs it.
  dispatch::Outcome call(std::string name, std::variant<json::Value, dispatch::RawBody> payload,
                         dispatch::Headers headers = {}) {
    // The reply writes to this local by reference, so the queued tasks have to run before call
    // returns.
    std::optional<dispatch::Outcome> answer;
    dispatch::Request request{std::move(name), std::move(payload), std::move(headers),
                              dispatch::Reply([&](dispatch::Outcome o) { answer = std::move(o); })};
    dispatch::Context context{&app_, &states_};
    // EXPECT is used throughout because ASSERT needs a function that returns void.
    EXPECT_TRUE(dispatch::dispatch_command(
        table_, context, [](std::function<void()> t) { t(); }, std::move(request)));
    EXPECT_FALSE(answer) << "answered off the blocking pool";
    EXPECT_EQ(blocking_.size(), 1u);
    while (!blocking_.empty()) {
      // Taken off the queue before it runs, so a task that queues another leaves the deque
      // consistent and the loop picks up the new one.
      auto task = std::move(blocking_.front());
      blocking_.pop_front();
      task();
    }
    EXPECT_TRUE(answer);
    // With no answer the failure is already recorded; the default outcome lets the caller go on
    // without reading an empty optional.
    return answer.value_or(dispatch::Outcome{});
  }

  // The text as a JSON string, quotes and backslashes escaped. It serves both to build arguments
  // and to state the expected answer, since a command's body is JSON text.
  static std::string quoted(const std::string& text) { return *json::to_text(text); }

  // Declared before app_, which is built from it; members are constructed in this order and
  // destroyed in reverse.
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
  dispatch::CommandTable table_;
  std::deque<app::AppHandle::Task> blocking_;
};

// Runs one success and one refusal of both commands. Without "x-into-library" the save takes file
// mode, so its answer is the destination path.
TEST_F(ExportCommandsTest, SaveAndImportRunOnTheBlockingPoolWithTheirAnswers) {
  const fs::path source = root() / "music.MP3";
  write_file(source, "ID3 tune");
  const fs::path dest = root() / "out" / "export.mp4";
  fs::create_directories(dest.parent_path());

  auto imported =
      call("import_editor_media", *json::parse(R"({"srcPath":)" + quoted(source.string()) + "}"));
  ASSERT_TRUE(imported.ok) << imported.body;
  // The answer is a quoted JSON string and has to be decoded before it can serve as a path.
  auto path = json::from_text<std::string>(imported.body);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->ends_with(".mp3"));
  EXPECT_EQ(read_file(*path), "ID3 tune");

  auto saved = call("save_exported_clip", dispatch::RawBody{'m', 'p', '4'},
                    {{"x-dest-path", dest.string()}});
  ASSERT_TRUE(saved.ok) << saved.body;
  EXPECT_EQ(saved.body, quoted(dest.string()));
  EXPECT_EQ(read_file(dest), "mp4");

  // Refusals keep the bodies' own texts.
  auto missing = call("import_editor_media", *json::parse(R"({"srcPath":"/no/such/file.mp3"})"));
  EXPECT_FALSE(missing.ok);
  // The expected text comes from calling the function directly, so this compares the two routes
  // without fixing the wording here.
  EXPECT_EQ(missing.body, import_media_file("/no/such/file.mp3").error());
  dispatch::Request json_body{
      "save_exported_clip", *json::parse("{}"), {}, dispatch::Reply([](dispatch::Outcome) {})};
  auto library = states_.state<library::LibraryState>();
  // Called with the same JSON payload the command gets next, to obtain the text that the command
  // must pass on unchanged.
  const std::string refusal = store_exported_clip(*library, json_body).error();
  auto refused = call("save_exported_clip", *json::parse("{}"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, refusal);
}

}  // namespace
}  // namespace torvex::commands::exporting
