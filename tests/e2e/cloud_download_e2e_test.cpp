// Cloud clips brought onto this computer over the bridge: the download into
// the clips folder and its failures, the migration, the preview cache and
// the asset route, then a kill -9 mid-download and the restart's clean-up
// and start-up prune. Against the stand-in cloud service, signed in with
// `auth_login`; two program starts in all.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/bridge/tests/http_client.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "tests/e2e/e2e_support.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/support/private_keyring.h"

// A namespace of its own: the end-to-end sources are compiled together.
namespace torvex::e2e::cloud_download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using commands::cloud::testing::plain_answer;
constexpr auto generated = commands::cloud::testing::generated_bytes;
constexpr auto names_in = commands::cloud::testing::file_names;

// 3 MiB, 3145728 bytes. Clip n is n bytes longer, so the lengths, and with them the digests,
// differ from clip to clip and a mix-up shows.
constexpr std::uint64_t kFileSize = 3 << 20;

// Two digits keep the id at its full length: clip 7 ends in "6c07".
std::string clip_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f6c{:02d}", n); }
// Differs from clip_id in one digit ("6d" for "6c"), so a local id sent to the service by mistake
// matches no file there.
std::string remote_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f6d{:02d}", n); }

// The result keeps the trailing newline of the command, which is why the expected texts in the
// test end in "\n".
std::string shell(const std::string& command) {
  return run_capture({"/bin/sh", "-c", command}, "");
}

// sha256sum prints 64 hex digits and then a name; the cut drops the name, so digests of piped
// bytes and of files compare equal.
std::string sha256_of(const std::string& bytes) {
  return run_capture({"/usr/bin/sha256sum"}, bytes).substr(0, 64);
}

// The quotes around the path are needed: a file name such as "Road Trip_1-..." holds a space.
std::string sha256_file(const fs::path& file) {
  return shell(fmt::format("sha256sum '{}'", file.string())).substr(0, 64);
}

// Downloads are written under a name ending in ".part" first, so one such name means an unfinished
// or abandoned download.
bool any_part_file(const fs::path& dir) {
  for (const auto& name : names_in(dir))
    if (name.ends_with(".part")) return true;
  return false;
}

// Encodes a path for use as a query value: "/" becomes "%2F", and the two-digit format turns a
// newline into "%0A". The loop variable is unsigned because std::isalnum is undefined for negative
// values, which bytes above 127 would be where char is signed.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class CloudDownloadE2e : public ::testing::Test {
 protected:
  // The account has to exist before auth_login is called. The stall window is cut to 1000 ms, the
  // number that the stall message in the test repeats.
  void SetUp() override {
    ASSERT_TRUE(keyring.ready()) << keyring.error();
    cloud.create_account("fetch@x.io", "a password of mine");
    env = keyring.environment();
    env["TORVEXD_API_URL"] = server.url();
    env["TORVEX_DOWNLOAD_STALL_WINDOW_MS"] = "1000";
  }

  // Stores a row directly, without going through the bridge. The optional remote id and local path
  // decide what the program makes of the clip: with a local path it has nothing to fetch, without
  // a remote id it has nothing to fetch from.
  records::LibraryClip add_clip(int n, std::string title, std::optional<std::string> remote,
                                records::CloudState state,
                                std::optional<std::string> local_path = std::nullopt) {
    records::LibraryClip clip;
    clip.id = clip_id(n);
    clip.title = std::move(title);
    clip.source_name = "Game X";
    clip.duration_seconds = 3;
    // Newer by number: the migration walks the highest first.
    clip.created_at = json::TimeTuple::from_unix_millis(1'700'000'000'000 + n * 1000);
    clip.remote_clip_id = std::move(remote);
    clip.cloud_state = state;
    clip.local_path = std::move(local_path);
    auto stored = catalog()->upsert(clip);
    EXPECT_TRUE(stored);
    return *stored;
  }

  // A backed-up clip whose file the service holds.
  void add_backed_up(int n, std::string title,
                     records::CloudState state = records::CloudState::Synced) {
    // The service holds the file under the remote id and the row points to it by the same id;
    // without either half the download could not succeed.
    cloud.put_clip_file(remote_id(n), {{}, kFileSize + n, fakes::Framing::length});
    add_clip(n, std::move(title), remote_id(n), state);
  }

  // Opened on first use and kept, so the test holds one connection of its own beside the
  // program's. The first add_clip runs before the program starts, so the catalog is there for it
  // to find.
  std::shared_ptr<adapters::library::SqliteClipLibrary> catalog() {
    if (!library_) {
      auto opened = adapters::library::SqliteClipLibrary::open(db());
      EXPECT_TRUE(opened);
      library_ = *opened;
    }
    return library_;
  }
  fs::path db() const { return home.config() / "app.torvexd.desktop" / "library.db"; }

  // The row as the sqlite3 shell prints it.
  std::string row(int n) {
    // Used for comparison before and after a call: equal text means that no column changed,
    // including those the test does not name.
    return shell(fmt::format("sqlite3 '{}' \"select * from clips where id = '{}'\"", db().string(),
                             clip_id(n)));
  }
  std::string local_path_of(int n) {
    // ifnull turns an SQL null into the word NULL, which keeps "no path" apart from an empty path.
    return shell(
        fmt::format("sqlite3 '{}' \"select ifnull(local_path, 'NULL') from clips where "
                    "id = '{}'\"",
                    db().string(), clip_id(n)));
  }

  // Needs info to be set. After the restart info is read again, because the calls must go to the
  // second program.
  bridge::testing::HttpResponse ipc(std::string_view name, std::string_view body = "{}") {
    return bridge::testing::ipc(info->port, info->token, name, body);
  }
  bridge::testing::HttpResponse with_id(std::string_view name, int n) {
    // The doubled braces are literal ones for fmt; the body sent is {"id":"..."}.
    return ipc(name, fmt::format(R"({{"id":"{}"}})", clip_id(n)));
  }

  fs::path preview_dir() const { return home.data() / "Torvexd" / "cloud-preview"; }

  // The order of these members counts: the keyring is built inside the home and the cloud model on
  // the server, so both must be declared after what they use and are destroyed before it.
  TempHome home;
  test_support::PrivateKeyring keyring{home.root()};
  fakes::FakeServer server;
  fakes::FakeCloud cloud{server};
  std::map<std::string, std::string> env;
  std::optional<BridgeInfo> info;
  std::shared_ptr<adapters::library::SqliteClipLibrary> library_;
};

// One long road on purpose: clips 1 to 3 and 5 to 7 are there from the start, 11, 9 and 12 join
// while the program runs, and each stage uses the state the stage before it left.
TEST_F(CloudDownloadE2e, DownloadsMigrationPreviewsAndAKillMidDownloadOverTheBridge) {
  const fs::path clips = home.clips();
  fs::create_directories(home.root() / "own");
  const fs::path own = home.root() / "own" / "own.mp4";
  std::ofstream(own) << "my own copy";
  // The slash in the title cannot stay in a file name; the file is expected as "Road Trip_1-...".
  add_backed_up(1, "Road Trip/1");
  add_clip(2, "Own", remote_id(2), records::CloudState::Synced, own.string());
  add_backed_up(3, "Failing");
  for (int n : {5, 6, 7}) add_backed_up(n, fmt::format("Migrated {}", n));

  // Optional, so that the same variable can take the second program after the kill.
  std::optional<Desktop> desktop;
  desktop.emplace(home, env);
  info = desktop->wait_for_bridge();
  ASSERT_TRUE(info) << desktop->output();

  // Signed out with clips to take: the request path's text, nothing asked.
  auto from = server.requests().size();
  EXPECT_EQ(ipc("cloud_migrate_synced_to_local").body, "You're not signed in.");
  EXPECT_EQ(server.requests().size(), from);
  ASSERT_EQ(ipc("auth_login", R"({"email":"fetch@x.io","password":"a password of mine"})").status,
            200);

  // Download: "<stem>-<id>.mp4" with the service's bytes, recorded.
  const fs::path first = clips / ("Road Trip_1-" + clip_id(1) + ".mp4");
  auto downloaded = with_id("cloud_download_clip", 1);
  ASSERT_EQ(downloaded.status, 200) << downloaded.body;
  EXPECT_EQ(sha256_file(first), sha256_of(generated(kFileSize + 1)));
  EXPECT_EQ(local_path_of(1), first.string() + "\n");
  // Both times leave this command as arrays, not as strings.
  EXPECT_EQ(
      run_capture({"/usr/bin/jq", "-r", "[.created_at, .updated_at] | map(type) | join(\" \")"},
                  downloaded.body),
      "array array\n");
  EXPECT_EQ(run_capture({"/usr/bin/jq", "-r", ".local_path"}, downloaded.body),
            first.string() + "\n");

  // A clip with its file answers unchanged; nothing is asked.
  const std::string own_row = row(2);
  from = server.requests().size();
  auto unchanged = with_id("cloud_download_clip", 2);
  ASSERT_EQ(unchanged.status, 200) << unchanged.body;
  EXPECT_EQ(run_capture({"/usr/bin/jq", "-r", ".local_path"}, unchanged.body), own.string() + "\n");
  EXPECT_EQ(row(2), own_row);
  EXPECT_EQ(server.requests().size(), from);

  // Failures: the earlier file at the destination keeps its bytes, no
  // temporary file stays and the row is as it was.
  const fs::path third = clips / ("Failing-" + clip_id(3) + ".mp4");
  // Planted at the exact destination of clip 3, so a download that wrote in place would destroy it
  // on failure.
  std::ofstream(third) << "an earlier copy";
  const std::string earlier = sha256_file(third);
  const std::string third_row = row(3);
  // The answer promises 3145731 bytes and breaks off after 1572865.
  fakes::Answer cut = plain_answer(200);
  cut.generated = kFileSize + 3;
  cut.cut_after = (kFileSize + 3) / 2;
  // Copied from the cut answer, so the cut has to be cleared: this one stops at the same byte but
  // keeps the connection open.
  fakes::Answer stall = cut;
  stall.cut_after.reset();
  stall.stall_after = (kFileSize + 3) / 2;
  // Three answers for three calls. The fourth call finds the script used up and gets the whole
  // file from the model.
  server.script(fakes::Rule{
      "GET", fakes::ClipFileHost::path_of(remote_id(3)), {plain_answer(404), cut, stall}, false});
  // The text ends after the colon because the 404 carries no body.
  EXPECT_EQ(with_id("cloud_download_clip", 3).body,
            "cloud clip download failed with 404 Not Found: ");
  EXPECT_TRUE(
      with_id("cloud_download_clip", 3).body.starts_with("failed to read cloud clip body: "));
  const auto stall_started = std::chrono::steady_clock::now();
  auto stalled = with_id("cloud_download_clip", 3);
  const auto stall_took = std::chrono::steady_clock::now() - stall_started;
  EXPECT_TRUE(
      stalled.body.starts_with("failed to read cloud clip body: no bytes moved for 1000 ms"))
      << stalled.body;
  // The program cannot give up before its window of one second has passed. The upper limit is
  // scaled for slow runs, the lower one needs no scaling.
  EXPECT_GE(stall_took, 1s);
  EXPECT_LT(stall_took, 5s * time_scale());
  EXPECT_EQ(sha256_file(third), earlier);
  EXPECT_EQ(names_in(clips), (std::set<std::string>{first.filename(), third.filename()}));
  EXPECT_EQ(row(3), third_row);
  auto replaced = with_id("cloud_download_clip", 3);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(sha256_file(third), sha256_of(generated(kFileSize + 3)));

  // Migration: 7, 6, 5 in that order; 6 fails, 7 is kept, 5 never asked.
  server.script(fakes::Rule{
      "GET", fakes::ClipFileHost::path_of(remote_id(6)), {plain_answer(500, "down")}, false});
  from = server.requests().size();
  EXPECT_EQ(ipc("cloud_migrate_synced_to_local").body,
            "cloud clip download failed with 500 Internal Server Error: down");
  EXPECT_EQ(local_path_of(7), (clips / ("Migrated 7-" + clip_id(7) + ".mp4")).string() + "\n");
  EXPECT_EQ(local_path_of(6), "NULL\n");
  EXPECT_EQ(local_path_of(5), "NULL\n");
  // Looks through the requests made since the mark, not just at the row: clip 5 could have been
  // asked for and then dropped.
  for (std::size_t i = from; i < server.requests().size(); ++i) {
    EXPECT_EQ(server.requests()[i].path.find(remote_id(5)), std::string::npos);
  }
  // The scripted 500 is used up, so 6 now succeeds. The answer names what this run fetched, so 7,
  // which has its file since the first run, is not in it.
  auto rest = ipc("cloud_migrate_synced_to_local");
  ASSERT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(run_capture({"/usr/bin/jq", "-r", "map(.id) | join(\" \")"}, rest.body),
            clip_id(6) + " " + clip_id(5) + "\n");

  // Preview of a clip with its own file: that path, no cache folder, nothing asked.
  from = server.requests().size();
  EXPECT_EQ(with_id("cloud_prepare_clip_preview", 2).body, "\"" + own.string() + "\"");
  EXPECT_FALSE(fs::exists(preview_dir()));
  EXPECT_EQ(server.requests().size(), from);
  // Not backed up: the text, the folder made.
  add_clip(11, "Never uploaded", std::nullopt, records::CloudState::None);
  EXPECT_EQ(with_id("cloud_prepare_clip_preview", 11).body, "clip is not backed up to cloud");
  EXPECT_TRUE(fs::is_directory(preview_dir()));
  // Cloud-only: "<id>.mp4" in the cache, the service's bytes, served with ranges.
  add_backed_up(9, "Cloud only", records::CloudState::None);
  const fs::path preview = preview_dir() / (clip_id(9) + ".mp4");
  auto prepared = with_id("cloud_prepare_clip_preview", 9);
  ASSERT_EQ(prepared.status, 200) << prepared.body;
  EXPECT_EQ(prepared.body, "\"" + preview.string() + "\"");
  EXPECT_EQ(sha256_file(preview), sha256_of(generated(kFileSize + 9)));
  // The asset route takes the token in the query, and the path is encoded because it stands in a
  // query value as well.
  auto ranged =
      bridge::testing::http({"GET",
                             fmt::format("http://127.0.0.1:{}/asset?path={}&token={}", info->port,
                                         percent_encoded(preview.string()), info->token),
                             "",
                             {"Range: bytes=100-199"}});
  EXPECT_EQ(ranged.status, 206);
  // Byte ranges include both ends, so 100-199 is 100 bytes. The generated bytes depend on
  // position, so the last 100 of the first 200 are the ones expected.
  EXPECT_EQ(ranged.body, generated(200).substr(100));
  from = server.requests().size();
  EXPECT_EQ(with_id("cloud_prepare_clip_preview", 9).body, prepared.body);
  EXPECT_EQ(server.requests().size(), from);
  // An empty file in the cache must not count as a preview: it is fetched again, to its full
  // 3145737 bytes.
  std::ofstream(preview, std::ios::trunc).close();
  EXPECT_EQ(with_id("cloud_prepare_clip_preview", 9).body, prepared.body);
  EXPECT_EQ(server.requests().size(), from + 2);  // the address, then the file
  EXPECT_EQ(fs::file_size(preview), kFileSize + 9);

  // Kill -9 while the host holds the download halfway.
  add_backed_up(12, "Killed");
  fakes::Answer held = plain_answer(200);
  held.generated = kFileSize + 12;
  // The service goes quiet after 1572870 of 3145740 bytes, which leaves a partial file on disk for
  // the kill to hit.
  held.stall_after = (kFileSize + 12) / 2;
  server.script(fakes::Rule{"GET", fakes::ClipFileHost::path_of(remote_id(12)), {held}, false});
  // On a thread of its own, because the call cannot return until the program dies. Its answer is
  // of no interest.
  std::thread call([&] { with_id("cloud_download_clip", 12); });
  auto half_written = [&] {
    for (const auto& name : names_in(clips)) {
      std::error_code ec;
      if (name.ends_with(".part") && fs::file_size(clips / name, ec) >= (kFileSize + 12) / 2)
        return true;
    }
    return false;
  };
  // Polled every 20 ms because the stall window of one second is running too: once it passes, the
  // program ends the download itself and removes the partial file.
  const auto deadline = std::chrono::steady_clock::now() + 20s * time_scale();
  while (!half_written() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  const bool was_half_written = half_written();
  desktop->signal(SIGKILL);
  ASSERT_TRUE(desktop->wait());
  call.join();
  // Asserted after the join, since leaving the test with a joinable thread would call
  // std::terminate.
  ASSERT_TRUE(was_half_written) << desktop->output();
  // SIGKILL cannot be caught, so the partial file has to be there still. Without this check the
  // clean-up below could pass with nothing to clean.
  EXPECT_TRUE(any_part_file(clips));

  // The restart: the kill's leftovers go, and so does a preview 25 hours old.
  const fs::path stale = preview_dir() / "stale.mp4";
  std::ofstream(stale) << "old";
  std::ofstream(preview_dir() / ".x.mp4.1-1.part") << "left";
  // The trailing echo proves that touch succeeded; a file left at its present age would make the
  // prune check meaningless.
  ASSERT_EQ(shell(fmt::format("touch -d '25 hours ago' '{}' && echo ok", stale.string())), "ok\n");
  // Replaces the dead program with a second one in the same home, so folders, catalog and keyring
  // carry over.
  desktop.emplace(home, env);
  info = desktop->wait_for_bridge();
  ASSERT_TRUE(info) << desktop->output();
  const auto up = std::chrono::steady_clock::now();
  // The prune may end after the bridge is up, so it gets up to a second.
  while (fs::exists(stale) && std::chrono::steady_clock::now() - up < 1s)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(preview));  // young: kept
  EXPECT_FALSE(any_part_file(clips));
  EXPECT_FALSE(any_part_file(preview_dir()));
  const fs::path killed = clips / ("Killed-" + clip_id(12) + ".mp4");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(local_path_of(12), "NULL\n");
  // Nobody calls auth_login after the restart: the session is restored in the background, and a
  // download asked for before that could be refused as signed out.
  const auto restored = std::chrono::steady_clock::now() + 20s * time_scale();
  while (desktop->output().find("cloud sync daemon restored auth session") == std::string::npos &&
         std::chrono::steady_clock::now() < restored)
    std::this_thread::sleep_for(20ms);
  // The held answer was spent on the killed call, so the whole file comes now.
  auto again = with_id("cloud_download_clip", 12);
  ASSERT_EQ(again.status, 200) << again.body << desktop->output();
  EXPECT_EQ(sha256_file(killed), sha256_of(generated(kFileSize + 12)));
  EXPECT_EQ(local_path_of(12), killed.string() + "\n");

  // Signed out with nothing left to take: an empty list, nothing asked.
  ASSERT_EQ(ipc("auth_logout").status, 200);
  from = server.requests().size();
  // Clips 9 and 11 are in state None and are not counted as left to take.
  EXPECT_EQ(ipc("cloud_migrate_synced_to_local").body, "[]");
  EXPECT_EQ(server.requests().size(), from);

  // SIGTERM, unlike the kill above, must lead to an orderly end with code 0.
  desktop->signal(SIGTERM);
  auto ended = desktop->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0) << desktop->output();
}

}  // namespace
}  // namespace torvex::e2e::cloud_download
