/*
 * Builds the index of installed games from a simulated set of drives and checks what each source
 * contributes. The fixture points environment variables at a temporary folder, the tests write
 * Steam and Epic manifests there and set custom rules, and build_installed_games_index reads them
 * back. Custom rules are process-wide state, so they must be set before the index is built and
 * cleared afterwards. The two VDF readers are also tested directly on text, without the fixture.
 */
#include "app/src/adapters/recording/game_detection/installed_games.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::game_detection {
namespace {

namespace stdfs = std::filesystem;

// Sets a variable for the life of the object and puts the old value back.
class ScopedVariable {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object; the string
  // literals used here do.
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid after the variable changes.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  // A variable that did not exist before is removed again, not left behind as an empty string.
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Creates missing parent folders first. The temporary stream closes at the end of its statement,
// so the file is complete on return, and binary mode keeps line endings as given.
void write(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The appid inside is fixed at "1", while the test expects "440" for appmanifest_440.acf, which
// shows that the id is taken from the file name. The installdir line ends in CR LF, so a reader
// that kept the CR would return a wrong folder.
std::string manifest(std::string_view name, std::string_view dir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"1\"\n\t\"name\"\t\t\"" + std::string(name) +
         "\"\n\t\"installdir\"\t\t\"" + std::string(dir) + "\"\r\n}\n";
}

// Member order matters: drives is built from home, and the simulator variable from drives.
// Destruction runs backwards, so the variables are restored before the temporary home goes.
struct IndexFixture : ::testing::Test {
  test_support::ScopedTempHome home{"torvex-index", true};
  stdfs::path drives = home.root() / "drives";
  ScopedVariable sim{"TORVEX_SIM_DRIVES", drives.string()};
  ScopedVariable x86{"ProgramFiles(x86)", "C:\\Program Files (x86)"};
  ScopedVariable data{"PROGRAMDATA", "C:\\ProgramData"};

  // With this variable gone, "ProgramFiles(x86)" is the one program folder the fixture supplies.
  IndexFixture() { ::unsetenv("ProgramFiles"); }
  // Rules outlive a test, so without this a custom game would turn up in the next test's index.
  ~IndexFixture() override { set_custom_game_rules({}); }

  // Drive letters are folders under drives, so "C:\Program Files (x86)" is read from drives/c.
  stdfs::path steamapps() const { return drives / "c/Program Files (x86)/Steam/steamapps"; }
  stdfs::path epic() const {
    return drives / "c/ProgramData/Epic/EpicGamesLauncher/Data/Manifests";
  }
};

// The fields of an entry that these tests compare; categories are left out. googletest finds
// PrintTo through the type and uses it to show readable rows when a comparison fails.
struct Seen {
  std::string name;
  std::string install_path;
  std::optional<std::string> steam_app_id;
  std::optional<std::string> exe_path;
  std::string launcher;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << s.launcher << " '" << s.name << "' " << s.install_path
        << " id=" << s.steam_app_id.value_or("-") << " exe=" << s.exe_path.value_or("-");
  }
};

std::vector<Seen> seen(const std::vector<InstalledGameEntry>& entries) {
  std::vector<Seen> out;
  for (const auto& e : entries) {
    out.push_back({e.name, e.install_path, e.steam_app_id, e.exe_path, e.launcher});
  }
  return out;
}

TEST_F(IndexFixture, SteamEpicAndCustomSourcesInOrder) {
  // New layout with app lines, old layout with a drive path, and the same
  // D: library escaped a second time.
  write(steamapps() / "libraryfolders.vdf",
        "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"D:\\\\SteamLibrary\"\n"
        "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"123\"\n\t\t}\n\t}\n"
        "\t\"1\"\t\t\"E:\\\\Old Library\"\n\t\"2\"\t\t\"D:\\\\\\\\SteamLibrary\"\n}\n");
  // An id must be digits: "440" is kept, while the empty and "abc" names below still give a game,
  // but without an id. File 441 is skipped for its upper-case extension, and 442 and 443 give
  // nothing, as neither has an installdir line.
  write(steamapps() / "appmanifest_440.acf", manifest("Harbor Lights", "Harbor Lights"));
  write(drives / "d/SteamLibrary/steamapps/appmanifest_.acf", manifest("No Id", "NoId"));
  write(drives / "e/Old Library/steamapps/appmanifest_abc.acf", manifest("Letters", "Let"));
  write(drives / "e/Old Library/steamapps/appmanifest_441.ACF", manifest("Upper", "Upper"));
  write(drives / "e/Old Library/steamapps/appmanifest_442.acf", "\"name\"\t\"Broken\xff\"\n");
  write(drives / "e/Old Library/steamapps/appmanifest_443.acf", "\"name\"\t\"No dir\"\n");

  // This file has to exist for "Epic Quest" to get an exe path. "Gone Exe" names a missing file
  // and stays listed without one.
  write(drives / "g/Epic/Quest/Bin/quest.exe", "");
  write(epic() / "a.item", R"({"DisplayName":"Epic Quest","InstallLocation":"G:\\Epic\\Quest",)"
                           R"("LaunchExecutable":"Bin\\quest.exe","AppCategories":["games"]})");
  write(
      epic() / "b.item",
      R"({"DisplayName":"Gone Exe","InstallLocation":"G:\\Epic\\Gone","LaunchExecutable":"x.exe"})");
  write(epic() / "c.item", R"({"DisplayName":"   ","InstallLocation":"G:\\Epic\\Blank"})");
  write(epic() / "d.json", R"({"DisplayName":1,"InstallLocation":"G:\\Epic\\Typed"})");
  write(epic() / "e.txt", R"({"DisplayName":"Ignored","InstallLocation":"G:\\Epic\\Txt"})");

  // "Quest again" is dropped because its path is the Epic Quest folder once slashes, case and the
  // trailing separator are evened out. An empty name is accepted, but a blank path is not.
  const std::vector<records::CustomGame> custom = {{"Foo", "C:\\Games\\Foo\\foo.exe"},
                                                   {"Quest again", "g:/epic/quest/"},
                                                   {"", "C:\\Games\\Nameless.exe"},
                                                   {"Blank path", "  "}};
  set_custom_game_rules(custom);

  auto entries = seen(build_installed_games_index());
  // Epic manifests come in listing order; compare them as a set.
  std::vector<Seen> epic_entries;
  // The predicate moves Epic rows aside while erasing them, which leaves Steam and custom rows in
  // their original order for the exact comparison.
  std::erase_if(entries, [&](const Seen& s) {
    if (s.launcher != "Epic") return false;
    epic_entries.push_back(s);
    return true;
  });
  // The D: library appears once although it was listed twice, and it keeps the first spelling,
  // with the doubled backslash unchanged.
  const std::vector<Seen> expected = {
      {"Harbor Lights", "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Harbor Lights", "440",
       std::nullopt, "Steam"},
      {"No Id", "D:\\\\SteamLibrary\\steamapps\\common\\NoId", std::nullopt, std::nullopt, "Steam"},
      {"Letters", "E:\\\\Old Library\\steamapps\\common\\Let", std::nullopt, std::nullopt, "Steam"},
      {"Foo", "C:\\Games\\Foo\\foo.exe", std::nullopt, "C:\\Games\\Foo\\foo.exe", "Custom"},
      {"", "C:\\Games\\Nameless.exe", std::nullopt, "C:\\Games\\Nameless.exe", "Custom"},
  };
  EXPECT_EQ(entries, expected);
  std::ranges::sort(epic_entries, {}, &Seen::name);
  const std::vector<Seen> expected_epic = {
      {"Epic Quest", "G:\\Epic\\Quest", std::nullopt, "G:\\Epic\\Quest\\Bin\\quest.exe", "Epic"},
      {"Gone Exe", "G:\\Epic\\Gone", std::nullopt, std::nullopt, "Epic"}};
  EXPECT_EQ(epic_entries, expected_epic);
}

// 0 when a poisoned rule lock keeps custom games out and refuses a new set.
int custom_entries_after_poisoning() {
  // The caller has already set "Foo", so an empty index here proves two things: the earlier rule
  // is no longer read and "Bar" was not stored.
  poison_custom_game_rules();
  const std::vector<records::CustomGame> other = {{"Bar", "C:\\Bar.exe"}};
  set_custom_game_rules(other);
  return build_installed_games_index().empty() ? 0 : 1;
}

TEST_F(IndexFixture, NoSourcesAndAPoisonedRuleLock) {
  EXPECT_TRUE(build_installed_games_index().empty());
  const std::vector<records::CustomGame> custom = {{"Foo", "C:\\Foo.exe"}};
  set_custom_game_rules(custom);
  EXPECT_EQ(build_installed_games_index().size(), 1U);
  // Poisoning lasts for the process, so it happens in a child.
  EXPECT_EXIT(std::exit(custom_entries_after_poisoning()), ::testing::ExitedWithCode(0), "");
}

TEST(VdfReading, LibraryLinesAndKeyValues) {
  struct Case {
    std::string_view line;
    std::optional<std::string> library;
  };
  // The key must be "path" or a number and the value must look like a path. So "label" fails
  // despite its path, and "228980" fails because "123" is not one. Doubled backslashes are
  // returned as they stand.
  const Case cases[] = {{"\t\"path\"\t\t\"D:\\\\Games\"", "D:\\\\Games"},
                        {"\t\"path\"", std::nullopt},
                        {"\t\"1\"\t\t\"E:/Lib\"", "E:/Lib"},
                        {"\t\"228980\"\t\t\"123\"", std::nullopt},
                        {"\t\"label\"\t\t\"C:\\\\x\"", std::nullopt},
                        {"no quotes", std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(vdf_library_path_from_line(c.line), c.library) << c.line;
  }
  // Unlike the line reader above, this one turns a doubled backslash into one and leaves a single
  // one alone. Keys are matched with case, and the search ends at the first matching key even when
  // that line has no value.
  const std::string_view text =
      "\"installdir\"\t\"C:\\\\Games\\\\X\"\r\n\"name\"\n\"name\"\t\"Later\"\n\"Plain\"\t\"C:"
      "\\Y\"\n";
  EXPECT_EQ(read_vdf_key_values(text, "installdir"), "C:\\Games\\X");
  EXPECT_EQ(read_vdf_key_values(text, "name"), std::nullopt);  // first match has no value
  EXPECT_EQ(read_vdf_key_values(text, "Plain"), "C:\\Y");
  EXPECT_EQ(read_vdf_key_values(text, "plain"), std::nullopt);
}

}  // namespace
}  // namespace torvex::adapters::recording::game_detection
