// The trim command on ffmpeg-made clips: both modes end to end, the cloud
// steps of an overwrite, the guards this command adds (a re-read record, one
// overwrite per clip), the swap through a backup, and every refusal text.

#include "app/src/commands/library/trim.h"
#include "app/src/commands/cloud/in_flight_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/adapters/recording/clips_folders.h"
#include "app/src/commands/library/clip_commands.h"
#include "app/src/commands/library/thumbnails.h"
#include "app/src/records/rfc3339.h"
#include "core/src/json/text_reader.h"
#include "core/src/log/log.h"
#include "platform/credentials/sim.h"
#include "platform/shell/managed_state.h"
#include "platform/sim/sim.h"
#include "tests/support/regex.h"

namespace torvex::commands::library {
namespace {

namespace fs = std::filesystem;
using records::LibraryClip;

// The parse result is dereferenced unchecked, so pass only valid RFC 3339 text.
json::TimeTuple trim_at(std::string_view text) { return *records::parse_rfc3339(text); }

// Error codes compare equal only when value and category both match, so the injected and the
// expected error are both built here.
std::error_code errno_code(int e) { return {e, std::generic_category()}; }

// 10 s at 30 fps with a keyframe every 2 s and two AAC tracks.
const fs::path& source_clip() {
  // The fixture's folder goes with the program's other statics at exit.
  struct Made {
    fs::path file;
    // Removes the whole folder, not just the clip. The error_code overload keeps a failed removal
    // from throwing out of a destructor.
    ~Made() {
      std::error_code ec;
      fs::remove_all(file.parent_path(), ec);
    }
  };
  // A function-local static, so ffmpeg runs once per process, on first use. Tests must work on a
  // copy, since an overwrite changes the file it is given.
  static const Made made{[] {
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path dir =
        fs::temp_directory_path() / ("torvex-trim-fixture-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path out = dir / "source.mp4";
    // 60 frames per group at 30 fps gives keyframes at 0, 2, 4 s and so on. Equal -g and
    // -keyint_min with scene detection off keep extra keyframes from appearing, so a start of 3.2
    // s has its nearest earlier keyframe at 2 s.
    const std::string command =
        "ffmpeg -nostdin -hide_banner -v error -y -f lavfi -i testsrc=size=160x120:rate=30 "
        "-f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i "
        "sine=frequency=660:sample_rate=48000 -map 0:v -map 1:a -map 2:a -t 10 -c:v libx264 "
        "-preset ultrafast -g 60 -keyint_min 60 -sc_threshold 0 -c:a aac '" +
        out.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return out;
  }()};
  return made.file;
}

// A cloud service that answers from a script; `during` runs inside a call,
// to act while the trim is between its steps.
class ScriptedCloud final : public PublicShareRemover, public RemoteClipDeleter {
 public:
  // Notes the call before anything can fail, so `calls` also shows refused steps. `during` runs
  // next, while the record still has its share; only then does the scripted error return or the
  // share get cleared.
  std::expected<LibraryClip, std::string> remove_public_share(auth::AuthState&,
                                                              LibraryState& library,
                                                              std::string_view id) override {
    calls.push_back("share");
    if (during) during();
    if (share_error) return std::unexpected(*share_error);
    return *library.library->set_share(id, std::nullopt, std::nullopt);
  }
  // Has no `during` hook: a test that must act in the middle of a trim needs a clip with a
  // share_url, so that the share step runs.
  std::expected<LibraryClip, std::string> delete_remote_clip(auth::AuthState&,
                                                             LibraryState& library,
                                                             std::string_view id) override {
    calls.push_back("remote");
    if (remote_error) return std::unexpected(*remote_error);
    return *library.library->set_cloud_state(id, records::CloudState::None, std::nullopt,
                                             std::nullopt, std::nullopt);
  }
  // While one of these is set, its step fails with this text and leaves the record as it was. They
  // stay set until a test changes them.
  std::optional<std::string> share_error;
  std::optional<std::string> remote_error;
  std::function<void()> during;
  // One list for both steps, so it also proves their order.
  std::vector<std::string> calls;
};

class TrimTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    ASSERT_TRUE(fs::exists(source_clip()));
    // The fixed clock is a month later than the times in stored_clip, so a time stamped by this
    // library compares as newer than the stored ones.
    auto opened = adapters::library::SqliteClipLibrary::open_in_memory(
        [] { return trim_at("2026-06-01T12:00:00Z"); });
    ASSERT_TRUE(opened);
    library.library = *opened;
    // Kept away from the default clips folder, so that a copy's output cannot be mistaken for the
    // source and files_beside sees only what an overwrite leaves.
    clip_file = root() / "elsewhere" / "abc.mp4";
    fs::create_directories(clip_file.parent_path());
    fs::copy_file(source_clip(), clip_file);
  }

  // A purely local clip: tests add the share, remote and cloud fields they need. Width and size
  // are left unset too, so values for them in a result must come from the trim.
  LibraryClip stored_clip() {
    LibraryClip c;
    c.id = "abc";
    c.title = "Boss fight";
    c.source_name = "Game";
    c.duration_seconds = 10;
    c.codec = "H.264";
    c.container = "mp4";
    c.created_at = trim_at("2026-05-01T08:00:00Z");
    c.updated_at = trim_at("2026-05-01T08:00:00Z");
    c.starred = true;
    c.tags = {"boss"};
    c.local_path = clip_file.string();
    c.view_count = 7;
    c.audio_track_labels = {"Game", "Mic"};
    return c;
  }
  void store(const LibraryClip& c) { ASSERT_TRUE(library.library->upsert(c)); }

  // The default range starts between the keyframes at 2 s and 4 s, which makes the shown start
  // differ from the first decoded frame. The one `cloud` object fills both roles.
  std::expected<LibraryClip, std::string> trim(std::string_view mode, double start = 3.2,
                                               double end = 7.0, std::string_view id = "abc") {
    return trim_local_clip(app, auth, library, TrimCloud{cloud, cloud}, id, start, end, mode);
  }

  // Directory iteration has no set order, hence the sort. Comparing the whole list catches a
  // leftover temp or backup file as well as a lost clip.
  std::vector<std::string> files_beside() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(clip_file.parent_path())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path clip_file;
  LibraryState library;
  ScriptedCloud cloud;
  platform::shell::ManagedState states;
  // Needs `states` built first, so the order of these two members matters.
  app::AppHandle app{states};
  auth::AuthState auth{auth::AuthOptions{}};
};

TEST_F(TrimTest, ACopyIsANewNewestClipInTheDefaultFolderAndLeavesTheSourceAlone) {
  // The source gets a share, a remote id and a synced state so that their absence from the copy
  // proves they were dropped, not that they were never there.
  LibraryClip c = stored_clip();
  c.share_url = "https://share.example/s/tok";
  c.remote_clip_id = "remote-1";
  c.cloud_state = records::CloudState::Synced;
  store(c);
  const std::string before = read_file(clip_file);

  auto copy = trim("copy");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_TRUE(::torvex::test_support::regex_match(
      copy->id,
      std::string("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(copy->title, "Boss fight (trimmed)");
  // The new id also names the file, so a copy cannot land on the name of its source.
  const fs::path out = adapters::recording::default_clips_dir() / (copy->id + ".mp4");
  EXPECT_EQ(copy->local_path, out.string());
  EXPECT_EQ(copy->size_bytes, fs::file_size(out));
  // 7.0 - 3.2 = 3.8 s, recorded as 4. Counting from the keyframe would give 7 - 2 = 5, so this
  // check tells the two apart.
  EXPECT_EQ(copy->duration_seconds, 4u);  // 3.2 s to 7 s shown, decoded from the keyframe at 2 s
  EXPECT_EQ(copy->codec, "H.264");
  EXPECT_EQ(copy->width, 160u);
  EXPECT_GT(copy->created_at.unix_seconds(), c.created_at.unix_seconds());
  EXPECT_EQ(copy->created_at, copy->updated_at);
  EXPECT_EQ(copy->cloud_state, records::CloudState::None);
  EXPECT_FALSE(copy->share_url || copy->remote_clip_id || copy->thumb_path);
  EXPECT_EQ(copy->view_count, 0u);
  EXPECT_TRUE(copy->starred);
  EXPECT_EQ(copy->tags, std::vector<std::string>{"boss"});
  // Both audio tracks were kept in order, so their labels still fit.
  EXPECT_EQ(copy->audio_track_labels, (std::vector<std::string>{"Game", "Mic"}));
  EXPECT_TRUE(cloud.calls.empty()) << "a copy sends nothing to the cloud";
  EXPECT_EQ(read_file(clip_file), before);
  // The list puts the newest clip first, which is why the copy needs its own creation time and not
  // the source's.
  EXPECT_EQ(library.library->list()->front().id, copy->id);
}

TEST_F(TrimTest, AnOverwriteReplacesTheBytesAndKeepsWhatTheUserOwns) {
  LibraryClip c = stored_clip();
  // Both thumbnail sizes and the editor project below belong to the clip as it was before the
  // trim, and the overwrite has to remove all three.
  const fs::path thumb = root() / "data" / "Torvexd" / "clips" / "thumbs" / "abc.jpg";
  write_file(thumb, "jpg");
  write_file(small_thumb_path(thumb.string()), "sm");
  c.thumb_path = thumb.string();
  c.share_url = "https://share.example/s/tok";
  c.remote_clip_id = "remote-1";
  c.remote_key = "clips/abc.mp4";
  c.cloud_state = records::CloudState::Synced;
  store(c);
  const fs::path project =
      root() / "config" / "app.torvexd.desktop" / "editor-projects" / "abc.json";
  write_file(project, "{}");
  // A leftover under the backup's name must neither block the swap nor survive it; files_beside
  // checks this further down.
  write_file(trim_backup_path(clip_file), "stale backup from an earlier run");
  // A rename while the trim runs must survive it.
  cloud.during = [&] { ASSERT_TRUE(library.library->update_meta("abc", {"Renamed", {}, {}})); };

  log::Capture capture;
  auto replaced = trim("replace");
  ASSERT_TRUE(replaced) << replaced.error();
  // The share goes first, then the remote copy, both before the local bytes are replaced.
  EXPECT_EQ(cloud.calls, (std::vector<std::string>{"share", "remote"}));
  EXPECT_EQ(replaced->id, "abc");
  EXPECT_EQ(replaced->title, "Renamed");
  EXPECT_EQ(replaced->created_at, c.created_at);
  // An overwrite keeps the clip's creation time and moves only its update time, unlike a copy,
  // where the two are equal and new.
  EXPECT_GT(replaced->updated_at.unix_seconds(), c.updated_at.unix_seconds());
  EXPECT_TRUE(replaced->starred);
  EXPECT_EQ(replaced->tags, c.tags);
  EXPECT_EQ(replaced->view_count, 7u);
  EXPECT_EQ(replaced->duration_seconds, 4u);
  EXPECT_EQ(replaced->size_bytes, fs::file_size(clip_file));
  EXPECT_EQ(replaced->cloud_state, records::CloudState::None);
  EXPECT_FALSE(replaced->share_url || replaced->remote_clip_id || replaced->remote_key ||
               replaced->thumb_path);
  EXPECT_EQ(replaced->audio_track_labels, c.audio_track_labels);
  EXPECT_EQ(files_beside(), std::vector<std::string>{"abc.mp4"});
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_FALSE(fs::exists(small_thumb_path(thumb.string())));
  EXPECT_FALSE(fs::exists(project));
  EXPECT_LT(fs::file_size(clip_file), fs::file_size(source_clip()));
  // The returned clip must equal the stored one in full, so a caller can show the answer without
  // reading the catalog again.
  EXPECT_EQ(*library.library->get("abc"), *replaced);
  EXPECT_EQ(capture.field("trimmed clip with native MP4 stream copy", "mode"), "Overwrite");
  // The log gives the requested 3.2 s and not the keyframe at 2 s.
  EXPECT_EQ(capture.field("trimmed clip with native MP4 stream copy", "actual_start"), "3.2");

  // An empty remote id names no cloud copy: there is nothing to delete.
  cloud.calls.clear();
  cloud.during = nullptr;
  LibraryClip unnamed = **library.library->get("abc");
  unnamed.cloud_state = records::CloudState::Synced;
  unnamed.remote_clip_id = "";
  store(unnamed);
  // The clip is now about 4 s long, so this second range has to lie within the shortened file.
  auto again = trim("replace", 0.0, 3.0);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(cloud.calls.empty());
  EXPECT_EQ(again->remote_clip_id, std::nullopt);
}

TEST_F(TrimTest, AnOverwriteThatCannotClearTheCloudChangesNoBytes) {
  struct Case {
    std::string name;
    records::CloudState state;
    bool shared;
    bool backed_up;
    std::optional<std::string> share_error;
    std::optional<std::string> remote_error;
    std::string text;
  };
  // Each row reaches a different refusal. "uploading" has a share and a backup but no scripted
  // error, so its state alone must stop the trim. "backup 404" has no share, so the trim goes
  // straight to the remote step and meets the error there.
  const Case cases[] = {
      {"uploading",
       records::CloudState::Uploading,
       true,
       true,
       {},
       {},
       "wait for the cloud upload to finish before overwriting this clip"},
      {"signed out",
       records::CloudState::Synced,
       true,
       false,
       "You're not signed in.",
       {},
       "could not remove the public share before overwriting clip bytes: You're not signed in."},
      {"backup 404",
       records::CloudState::Synced,
       false,
       true,
       {},
       "Clip not found.",
       "could not remove the previous cloud backup before overwriting clip bytes: Clip not "
       "found."},
  };
  const std::string before = read_file(clip_file);
  for (const auto& c : cases) {
    LibraryClip clip = stored_clip();
    clip.cloud_state = c.state;
    if (c.shared) clip.share_url = "https://share.example/s/tok";
    if (c.backed_up) clip.remote_clip_id = "remote-1";
    // Every case stores under the same id, which replaces the record and undoes whatever the case
    // before did to it.
    store(clip);
    // Assigned on every pass, so an empty optional also clears the error of the previous case.
    cloud.share_error = c.share_error;
    cloud.remote_error = c.remote_error;
    auto r = trim("overwrite");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_EQ(read_file(clip_file), before) << c.name;
    EXPECT_EQ(files_beside(), std::vector<std::string>{"abc.mp4"}) << c.name;
  }

  // An upload that has taken the clip but not yet marked it uploading.
  store(stored_clip());
  {
    // stored_clip sets no cloud state, so only this guard, held under the clip's id, can cause the
    // refusal. It is released at the end of the block, which lets the next trim through.
    auto held = commands::cloud::CloudSyncInFlightGuard::acquire("abc");
    ASSERT_TRUE(held && *held);
    auto r = trim("replace");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "wait for the cloud upload to finish before overwriting this clip");
    EXPECT_EQ(read_file(clip_file), before);
    EXPECT_EQ(files_beside(), std::vector<std::string>{"abc.mp4"});
  }
  // The trim's own hold ends with it.
  ASSERT_TRUE(trim("replace"));
  // Had the trim kept its hold after returning, this acquire would not yield a guard and later
  // uploads of the clip would be blocked.
  auto after = commands::cloud::CloudSyncInFlightGuard::acquire("abc");
  EXPECT_TRUE(after && *after);
}

TEST_F(TrimTest, ASecondOverwriteOfTheSameClipWaitsItsTurn) {
  LibraryClip c = stored_clip();
  // The share is what brings the outer trim into remove_public_share, where the hook starts the
  // inner trim while the outer one is still under way.
  c.share_url = "https://share.example/s/tok";
  store(c);
  std::optional<std::expected<LibraryClip, std::string>> inner;
  cloud.during = [&] {
    cloud.during = nullptr;
    inner = trim("replace");
  };
  auto outer = trim("replace");
  ASSERT_TRUE(outer) << outer.error();
  // The outer optional shows that the hook ran at all; the value inside it is the inner trim's own
  // outcome.
  ASSERT_TRUE(inner);
  ASSERT_FALSE(*inner);
  EXPECT_EQ(inner->error(), "this clip is already being trimmed");
  // Once the first is done the clip can be overwritten again.
  EXPECT_TRUE(trim("replace", 0.5, 4.5));
}

TEST_F(TrimTest, RefusesWhatItCannotTrimWithTheUsersTexts) {
  // Four records go in: abc, cloud, upper and gone. The count at the end relies on that number to
  // show that no refused copy added a fifth.
  store(stored_clip());
  LibraryClip cloud_only = stored_clip();
  cloud_only.id = "cloud";
  cloud_only.local_path.reset();
  store(cloud_only);
  LibraryClip upper = stored_clip();
  upper.id = "upper";
  // This file is never created, yet the expected text is about the format: the extension is
  // checked before the file's existence, and upper-case "MP4" does not match.
  upper.local_path = (root() / "X.MP4").string();
  store(upper);
  LibraryClip gone = stored_clip();
  gone.id = "gone";
  // Has the accepted extension but no file, so it passes the format check and stops at the missing
  // file.
  gone.local_path = (root() / "gone.mp4").string();
  store(gone);
  struct Case {
    std::string mode;
    std::string id;
    double start;
    double end;
    std::string text;
  };
  // Modes must match exactly, so a capital letter or a leading space is refused. The last two rows
  // are a range of no length and a NaN start; NaN makes every ordered comparison false, so a check
  // written as start >= end alone would let it through.
  const Case cases[] = {
      {"Overwrite", "abc", 1, 2, "unknown trim mode: Overwrite"},
      {" copy", "abc", 1, 2, "unknown trim mode:  copy"},
      {"copy", "nope", 1, 2, "clip not found: nope"},
      {"copy", "cloud", 1, 2, "trim requires a local clip file"},
      {"copy", "upper", 1, 2, "native trim currently supports local MP4 clips only"},
      {"copy", "gone", 1, 2, "local clip file is missing: " + (root() / "gone.mp4").string()},
      {"replace", "abc", 5, 5, ""},
      {"copy", "abc", std::nan(""), 2, ""},
  };
  const std::string before = read_file(clip_file);
  for (const auto& c : cases) {
    auto r = trim(c.mode, c.start, c.end, c.id);
    ASSERT_FALSE(r) << c.mode << " " << c.id;
    // An empty text means that only the refusal is checked, not its wording.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error(), c.text);
    }
    EXPECT_EQ(files_beside(), std::vector<std::string>{"abc.mp4"}) << r.error();
  }
  EXPECT_EQ(read_file(clip_file), before);
  // is_empty throws when the path does not exist, so this also needs the clips folder to be there.
  const fs::path clips = adapters::recording::default_clips_dir();
  EXPECT_TRUE(fs::is_empty(clips)) << "a failed copy leaves no output";
  EXPECT_EQ(library.library->list()->size(), 4u);
}

// The swap never leaves the clip without its bytes: each rename failing in
// turn, and the restoring rename failing too.
TEST_F(TrimTest, TheSwapKeepsTheUntrimmedBytesWhereverARenameFails) {
  struct Case {
    std::string name;
    std::vector<int> failing;  // 1-based rename calls that fail
    std::string clip;          // what the clip's name holds after
    std::string backup;        // what the backup's name holds ("" none)
    bool temp_left;
  };
  // Call 1 moves the clip to the backup name, call 2 moves the temp file into place, and call 3
  // happens only after call 2 fails, to move the backup back. With {2} the clip is restored to
  // "old"; with {2, 3} the old bytes remain under the backup name alone. The temp file stays after
  // every failure.
  const Case cases[] = {
      {"clean", {}, "new", "", false},
      {"to backup", {1}, "old", "", true},
      {"into place", {2}, "old", "", true},
      {"into place and back", {2, 3}, "", "old", true},
  };
  const fs::path target = root() / "swap" / "c.mp4";
  const fs::path temp = trim_temp_path(target);
  for (const auto& c : cases) {
    // Clears the backup or temp file of the previous case, which would otherwise be counted as
    // this one's result.
    fs::remove_all(target.parent_path());
    write_file(target, "old");
    write_file(temp, "new");
    int calls = 0;
    // Counts the calls and fails the chosen ones without touching a file; the others go to the
    // real rename, so the checks below look at true file contents.
    auto rename = [&](const fs::path& a, const fs::path& b) {
      ++calls;
      if (std::find(c.failing.begin(), c.failing.end(), calls) != c.failing.end()) {
        return errno_code(EBUSY);
      }
      return rename_path(a, b);
    };
    auto swapped = replace_with_backup(temp, target, rename);
    EXPECT_EQ(swapped.has_value(), c.failing.empty()) << c.name;
    if (!swapped) {
      EXPECT_EQ(swapped.error(), errno_code(EBUSY)) << c.name;
    }
    EXPECT_EQ(fs::exists(target) ? read_file(target) : "", c.clip) << c.name;
    const fs::path backup = trim_backup_path(target);
    EXPECT_EQ(fs::exists(backup) ? read_file(backup) : "", c.backup) << c.name;
    EXPECT_EQ(fs::exists(temp), c.temp_left) << c.name;
  }

  // A clip file gone by the time of the swap: a plain move, no backup.
  fs::remove(target);
  // The last case left "old" here. Without this removal the check that no backup exists could not
  // pass on its own merit.
  fs::remove(trim_backup_path(target));
  write_file(temp, "new");
  ASSERT_TRUE(replace_with_backup(temp, target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(trim_backup_path(target)));
  // The marker goes before the extension, so both working files still end in .mp4.
  EXPECT_EQ(trim_temp_path(fs::path("/c/abc.mp4")), fs::path("/c/abc.trim.tmp.mp4"));
  EXPECT_EQ(trim_backup_path(fs::path("/c/abc.mp4")), fs::path("/c/abc.pretrim.bak.mp4"));
}

TEST_F(TrimTest, TheCloudCallsRefuseBeforeSendingAnythingWhenSignedOut) {
  // Resets the simulated credential store when the test ends, however it ends, so later tests do
  // not inherit the memory store chosen next.
  platform::sim::ScopedReset sim{platform::sim::credentials::reset};
  platform::sim::credentials::use_memory();
  // The real cloud steps replace the scripted ones here. With no stored credentials they have to
  // stop at the sign-in check.
  auto shares = make_public_share_remover();
  auto remote = make_remote_clip_deleter();
  struct Case {
    bool shared;
    std::string text;
  };
  const Case cases[] = {
      {true,
       "could not remove the public share before overwriting clip bytes: You're not signed in."},
      {false,
       "could not remove the previous cloud backup before overwriting clip bytes: You're not "
       "signed in."},
  };
  const std::string before = read_file(clip_file);
  // A clip carries either a share or a remote id, never both, so each pass reaches just one of the
  // two steps and gets that step's text.
  for (const auto& c : cases) {
    LibraryClip clip = stored_clip();
    clip.cloud_state = records::CloudState::Synced;
    if (c.shared) {
      clip.share_url = "https://share.example/s/tok";
    } else {
      clip.remote_clip_id = "remote-1";
    }
    store(clip);
    auto r = trim_local_clip(app, auth, library, TrimCloud{*shares, *remote}, "abc", 3.2, 7.0,
                             "overwrite");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(read_file(clip_file), before) << c.text;
    // Compares the whole record: a refused step must not clear the share or the remote id, or the
    // clip would lose track of what is still in the cloud.
    EXPECT_EQ(**library.library->get("abc"), clip) << c.text;
  }
}

TEST_F(TrimTest, TheCommandAnswersTheTimeTupleForm) {
  store(stored_clip());
  dispatch::CommandTable table;
  register_library_commands(table);
  // The command finds its states through the managed set, not the fixture's members. The copied
  // LibraryState must still reach the clip stored above.
  states.manage(std::make_shared<LibraryState>(library));
  states.manage(std::make_shared<auth::AuthState>(auth::AuthOptions{}));
  // Starts as a failure with a recognisable body, so a reply that never comes fails the check on
  // out.ok and prints this text.
  dispatch::Outcome out{false, "<no reply>"};
  auto args = json::parse(R"({"id":"abc","startSeconds":3.2,"endSeconds":7,"mode":"copy"})");
  ASSERT_TRUE(args);
  dispatch::Request req{"trim_clip",
                        std::move(*args),
                        {},
                        dispatch::Reply([&](dispatch::Outcome o) { out = std::move(o); })};
  dispatch::Context ctx{&app, &states};
  // The runner passed in calls each task at once on this thread, so `out` can be read right after
  // the dispatch without waiting.
  ASSERT_TRUE(
      dispatch::dispatch_command(table, ctx, [](std::function<void()> t) { t(); }, std::move(req)));
  ASSERT_TRUE(out.ok) << out.body;
  auto answer = json::parse(out.body);
  ASSERT_TRUE(answer);
  // The command answers times as arrays, not as RFC 3339 strings, and callers depend on that form.
  EXPECT_EQ(answer->find("created_at")->kind(), json::Kind::Array);
  EXPECT_EQ(answer->find("title")->as_string(), "Boss fight (trimmed)");
}

}  // namespace
}  // namespace torvex::commands::library
