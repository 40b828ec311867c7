// Downloads of backed-up clips into the clips folder, the migration and the
// preview cache, against the stand-in service and its file host on loopback
// with a real SQLite catalog.

#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>

#include <fmt/format.h>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/clip_download.h"
#include "app/src/commands/cloud/preview_cache.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "platform/sim/fs.h"
#include "tests/support/closed_port.h"
#include "tests/support/memory_peak.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::plain_answer;
// Called with a length n, this gives the n bytes a stored clip of that length should contain, so a
// test names an expected body by its size alone.
constexpr auto pattern = testing::generated_bytes;
constexpr auto names_in = testing::file_names;

constexpr std::string_view kRemote = "0190a1b2-0000-7e5f-8a9b-0c1d2e3f5cff";

// Clip and remote ids differ in one character, 5c against 5d near the end, so a file named after
// the wrong one or a request sent for the wrong one shows up. The number is padded to two digits:
// clip_id(7) ends in 5c07. From 100 on, the id would grow past the usual 36 characters.
std::string clip_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f5c{:02d}", n); }
std::string remote_id(int n) { return fmt::format("0190a1b2-0000-7e5f-8a9b-0c1d2e3f5d{:02d}", n); }

// Reads through the stream buffer, so whitespace and zero bytes are kept. A file that cannot be
// opened gives an empty string, which fails a comparison with a non-empty body just as wrong
// content does.
std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replacement goes by character, not by byte: the two bytes of é and the four of the emoji each
// become a single underscore. The order of steps matters as well. 79 b's, a space and 20 c's are
// cut to 80 characters, which leaves a trailing space, and the trim then leaves 79. With 85
// leading spaces the cut keeps nothing but spaces, the trim empties them, and the fallback name
// "clip" is used.
TEST(SafeFileStem, KeepsPlainCharactersAndMakesOneUnderscorePerOther) {
  struct Case {
    std::string title;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"Road Trip-2_final", "Road Trip-2_final"},
      {" a ", "a"},
      {"é", "_"},
      {"🎮", "_"},
      {"", "clip"},
      {"   ", "clip"},
      {"!!!", "___"},
      {"../x", "___x"},
      {"a/b\\c\td\x01", "a_b_c_d_"},
      {"\xff\xfe ok", "__ ok"},  // bytes that are no UTF-8 count one each
      {std::string(100, 'a'), std::string(80, 'a')},
      {std::string(79, 'b') + " " + std::string(20, 'c'), std::string(79, 'b')},
      {std::string(85, ' ') + "x", "clip"},  // the cut comes before the trim
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_stem(c.title), c.stem) << c.title;
}

// A leftover has a leading dot, a file name, two numbers joined by a dash, and the .part ending.
// Each name expected to stay breaks one of these: no number pair, a single number, no leading dot,
// a letter in the second number, or nothing before the numbers.
TEST(DownloadTempNames, OnlyTheDownloadsOwnLeftoversGo) {
  test_support::ScopedTempHome home{"torvex-download-names", false};
  const fs::path dir = home.root();
  for (std::string name :
       {".clip-1.mp4.1765000000000000000-3.part", ".x.mp4.1-1.part", "keep.mp4", ".x.mp4.part",
        ".x.mp4.12.part", "x.mp4.1-1.part", ".x.mp4.1-a.part", ".1-1.part"}) {
    std::ofstream(dir / name) << "x";
  }
  // A folder whose name fits the pattern must stay and must not be counted, hence 2 and not 3
  // below.
  fs::create_directories(dir / ".sub.mp4.1-1.part");
  EXPECT_EQ(remove_stale_downloads(dir), 2u);
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"keep.mp4", ".x.mp4.part", ".x.mp4.12.part", "x.mp4.1-1.part",
                                   ".x.mp4.1-a.part", ".1-1.part", ".sub.mp4.1-1.part"}));
}

// Runs the callback functions as blocking calls against the fake service and a catalog in a
// temporary home. A test stores the bodies in the cloud, adds catalog records with add_clip, then
// calls a download helper and checks the answer, the folder and the record.
class ClipDownload : public auth::testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    library = *adapters::library::SqliteClipLibrary::open(home.root() / "library.db");
    options.clips_dir = home.root() / "clips";
    // Short enough to make the stall case quick. The expected error text there quotes this value,
    // so the two must change together.
    options.download.limits.stall = 300ms;
    // File work goes to the fixture's runtime. The lambda keeps a pointer to the fixture, so the
    // options must not be used after it is gone.
    options.download.blocking = [this](std::function<void()> task) {
      runtime.spawn_blocking(std::move(task));
    };
  }
  void TearDown() override {
    // Simulated failures are set through free functions, outside the fixture, so they are cleared
    // here even when an assertion ends a test early. Otherwise the next test could meet a full
    // disk.
    platform::sim::fs::reset();
    AuthFixture::TearDown();
  }

  // Writing the same n again replaces the record, as the loop over missing remote ids relies on.
  // The creation time is the same by default, so a test that depends on order must pass its own.
  records::LibraryClip add_clip(int n, std::optional<std::string> remote,
                                records::CloudState state = records::CloudState::Synced,
                                std::optional<std::string> local_path = std::nullopt,
                                std::int64_t created_ms = 1'700'000'000'000) {
    records::LibraryClip clip;
    clip.id = clip_id(n);
    clip.title = fmt::format("Clip {}", n);
    clip.remote_clip_id = std::move(remote);
    clip.cloud_state = state;
    clip.local_path = std::move(local_path);
    clip.created_at = json::TimeTuple::from_unix_millis(created_ms);
    return *library->upsert(clip);
  }

  fs::path destination(int n) const {
    // Built by hand instead of through safe_file_stem, so the check does not lean on the code
    // under test. The titles from add_clip contain nothing that needs replacing: clip 1 gives
    // "Clip 1-", its id and ".mp4".
    return options.clips_dir / fmt::format("Clip {}-{}.mp4", n, clip_id(n));
  }

  // Start receives the completion callback and must pass it to the function under test. The
  // lambdas given here capture locals by reference, which works because the call waits for the
  // answer. The 60 seconds bound a callback that does not come.
  template <typename T, typename Start>
  std::expected<T, std::string> run(Start start) {
    return testing::answer_of<T>(std::move(start), 60s);
  }

  std::expected<records::LibraryClip, std::string> download(int n) {
    return run<records::LibraryClip>([&](auto done) {
      download_cloud_clip_to_library(*auth, *library, clip_id(n), std::move(done), options);
    });
  }

  // Skips the catalog and the sign-in. The "cloud clip" label is what appears inside the error
  // texts, such as "failed to read cloud clip body".
  std::expected<void, std::string> download_url(const std::string& url, const fs::path& dest) {
    return run<void>([&](auto done) {
      download_to_file(url, dest, "cloud clip", std::move(done), options.download);
    });
  }

  std::size_t file_requests() const {
    std::size_t n = 0;
    // Adds one for each matching path, which separates requests for file bodies from the other
    // calls to the same server.
    for (const auto& r : server.requests()) n += r.path.starts_with("/__files/");
    return n;
  }

  // Declared before the catalog, so it is destroyed after this fixture has let go of the database
  // that lies inside it.
  test_support::ScopedTempHome home{"torvex-clip-download", false};
  std::shared_ptr<adapters::library::SqliteClipLibrary> library;
  ClipDownloadOptions options;
};

TEST_F(ClipDownload, AClipWithoutItsFileIsDownloadedIntoTheClipsFolderAndRecorded) {
  sign_in();
  // One body announces its length and the other comes in chunks, so both ways of finding the end
  // of a body are covered.
  cloud.put_clip_file(remote_id(1), {pattern(300'000), 0, fakes::Framing::length});
  cloud.put_clip_file(remote_id(2), {pattern(200'000), 0, fakes::Framing::chunked});
  // The old path named a file that is gone, elsewhere: the new one replaces it.
  add_clip(1, remote_id(1), records::CloudState::Synced, (home.root() / "gone.mp4").string());
  // Cloud state does not matter here; the local path names a folder.
  fs::create_directories(home.root() / "a-folder");
  // The path exists but is no regular file. A plain existence check would take the clip as local
  // and download nothing.
  add_clip(2, remote_id(2), records::CloudState::Uploading, (home.root() / "a-folder").string());

  for (int n : {1, 2}) {
    auto got = download(n);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->local_path, destination(n).string());
    EXPECT_EQ(read_bytes(destination(n)), pattern(n == 1 ? 300'000 : 200'000));
    // The returned record could be right while the catalog is not, so the stored one is read back
    // too.
    EXPECT_EQ((*library->get(clip_id(n)))->local_path, destination(n).string());
  }
  EXPECT_EQ(names_in(options.clips_dir),
            (std::set<std::string>{destination(1).filename(), destination(2).filename()}));
  // No token, no version header on the file host.
  for (const auto& r : server.requests()) {
    if (r.path.starts_with("/__files/")) {
      EXPECT_FALSE(r.header("Authorization"));
      EXPECT_FALSE(r.header("x-torvex-client-version"));
    }
  }

  // With its file, a clip answers unchanged and nothing is asked.
  const auto record = **library->get(clip_id(1));
  // The count is taken after both downloads and checked twice: after the repeated call, and again
  // after the calls that must fail before any request goes out.
  const auto before = server.requests().size();
  auto again = download(1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, record);
  EXPECT_EQ(server.requests().size(), before);

  auto unknown = run<records::LibraryClip>([&](auto done) {
    download_cloud_clip_to_library(*auth, *library, "nope", std::move(done), options);
  });
  EXPECT_EQ(unknown.error(), "clip not found: nope");
  for (std::optional<std::string> remote :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // A missing remote id and an empty one are treated alike. Both rounds write clip 3, without a
    // local path, so the check for the remote id is reached.
    add_clip(3, remote);
    EXPECT_EQ(download(3).error(), "clip is not backed up to cloud");
  }
  EXPECT_EQ(server.requests().size(), before);
}

// Every failure leaves the earlier file, no temporary file and the record.
TEST_F(ClipDownload, AFailedDownloadLeavesNoPartialFileAndTheRecordAsItWas) {
  sign_in();
  const std::string path = fakes::ClipFileHost::path_of(remote_id(1));
  // The stored body stays available beneath the scripted answers and serves the successful
  // download at the end.
  cloud.put_clip_file(remote_id(1), {pattern(400'000), 0, fakes::Framing::length});
  add_clip(1, remote_id(1), records::CloudState::Synced, (home.root() / "gone.mp4").string());
  // An earlier copy sits at the destination; the record names another path.
  fs::create_directories(options.clips_dir);
  // The record points to gone.mp4, so this copy does not count as the clip's file and every case
  // really starts a download. It also gives the failures something they could destroy.
  std::ofstream(destination(1)) << "an earlier copy";
  const auto record = **library->get(clip_id(1));
  const std::string earlier = read_bytes(destination(1));

  fakes::Answer whole = plain_answer(200);
  whole.generated = 400'000;
  fakes::Answer cut = whole;
  // Half of the 400,000 bytes arrive before the connection ends. With a stated length the
  // shortfall can be counted. In the chunked variant there is no total, so the missing final chunk
  // is the sign.
  cut.cut_after = 200'000;
  fakes::Answer chunked_cut = cut;
  chunked_cut.framing = fakes::Framing::chunked;
  fakes::Answer stall = whole;
  // The connection stays open with no more data, so the stall limit has to end the download.
  stall.stall_after = 200'000;
  struct Case {
    std::string name;
    fakes::Answer answer;
    std::optional<platform::sim::fs::Point> failing;
    std::string error;  // a prefix, or the whole text when `exact`
    bool exact = false;
  };
  using Point = platform::sim::fs::Point;
  // Errors are compared in full where the wording is known. Read errors end in text from the HTTP
  // client, so their start is checked. The 404 has an empty body and its message ends right after
  // the colon and space, while 599 has no registered reason phrase and gets a placeholder.
  const std::vector<Case> cases = {
      {"404", plain_answer(404), {}, "cloud clip download failed with 404 Not Found: ", true},
      {"403",
       plain_answer(403, "expired"),
       {},
       "cloud clip download failed with 403 Forbidden: expired",
       true},
      {"599",
       plain_answer(599, "x"),
       {},
       "cloud clip download failed with 599 <unknown status code>: x",
       true},
      {"cut", cut, {}, "failed to read cloud clip body: "},
      {"chunked cut", chunked_cut, {}, "failed to read cloud clip body: "},
      {"stall", stall, {}, "failed to read cloud clip body: no bytes moved for 300 ms"},
      {"create", whole, Point::Open, "failed to create cloud clip file: No space left on device",
       true},
      {"write", whole, Point::Write, "failed to write cloud clip: No space left on device", true},
      {"flush", whole, Point::Flush, "failed to flush cloud clip: No space left on device", true},
  };
  for (const auto& c : cases) {
    server.script(fakes::Rule{"GET", path, {c.answer}, false});
    if (c.failing) platform::sim::fs::fail_at(*c.failing, ENOSPC);
    const auto started = std::chrono::steady_clock::now();
    auto got = download(1);
    // Cleared before the assertions, since ASSERT_FALSE may leave the test at once.
    platform::sim::fs::reset();
    ASSERT_FALSE(got) << c.name;
    if (c.exact) {
      EXPECT_EQ(got.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(got.error().starts_with(c.error)) << c.name << ": " << got.error();
    }
    // Download addresses carry a signature in their query, and an error text must not repeat it.
    EXPECT_EQ(got.error().find("sig="), std::string::npos) << got.error();
    if (c.name == "stall") {
      // The limit is 300 ms. Five seconds leave room for a slow machine yet stay far below the 60
      // second wait in run.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
    // This holds only if the body is written under another name and takes the destination's place
    // once complete. The folder listing that follows shows that the other file is removed too.
    EXPECT_EQ(read_bytes(destination(1)), earlier) << c.name;
    EXPECT_EQ(names_in(options.clips_dir), std::set<std::string>{destination(1).filename()})
        << c.name;
    EXPECT_EQ(**library->get(clip_id(1)), record) << c.name;
  }

  // The folder cannot be made: the file-system text, nothing else.
  platform::sim::fs::fail_at(Point::CreateFolder, EACCES);
  // The folder already exists by now, so the step that creates it must run on every download for
  // this failure to appear.
  EXPECT_EQ(download(1).error(), "Permission denied");
  platform::sim::fs::reset();

  // Refused before a response: the client's text, no file.
  const std::string refused = fmt::format("http://127.0.0.1:{}/x.mp4", test_support::closed_port());
  auto unreachable = download_url(refused, options.clips_dir / "other.mp4");
  ASSERT_FALSE(unreachable);
  // A failure to connect reads "failed: ", while an HTTP status reads "failed with", so the two
  // can be told apart.
  EXPECT_TRUE(unreachable.error().starts_with("cloud clip download failed: "))
      << unreachable.error();
  EXPECT_FALSE(fs::exists(options.clips_dir / "other.mp4"));

  // Then the whole body replaces the earlier file.
  auto got = download(1);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_bytes(destination(1)), pattern(400'000));
  EXPECT_EQ(names_in(options.clips_dir), std::set<std::string>{destination(1).filename()});
}

TEST_F(ClipDownload, TheMigrationTakesSyncedClipsOneByOneAndStopsAtTheFirstFailure) {
  auto migrate = [&] {
    return run<std::vector<records::LibraryClip>>(
        [&](auto done) { migrate_synced_to_local(*auth, *library, std::move(done), options); });
  };
  // Signed out with nothing to take: an empty list and no request.
  fs::create_directories(home.root() / "local");
  std::ofstream(home.root() / "local" / "own.mp4") << "x";
  add_clip(1, remote_id(1), records::CloudState::Synced,
           (home.root() / "local" / "own.mp4").string());
  // Each of these lacks one condition for the migration: clip 1 has its file, clip 2 is not
  // synced, and clips 3 and 4 have no usable remote id.
  add_clip(2, remote_id(2), records::CloudState::Uploading);
  add_clip(3, std::nullopt, records::CloudState::None);
  add_clip(4, std::string(""), records::CloudState::Synced);  // an empty id is none
  auto none = migrate();
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  // An empty selection must be answered before sign-in is needed, or the signed-out caller would
  // get an error.
  EXPECT_TRUE(server.requests().empty());

  // Three to take, newest first: 7, 6, 5. The second fails.
  for (int n : {5, 6, 7}) {
    cloud.put_clip_file(remote_id(n), {pattern(1000 + n), 0, fakes::Framing::length});
    // Times lie one second apart, so clip 7 is the newest. The clips are added oldest first, and a
    // migration that followed insertion order would start with 5 and fail the checks. The sizes
    // 1005, 1006 and 1007 keep the bodies distinct.
    add_clip(n, remote_id(n), records::CloudState::Synced, std::nullopt,
             1'700'000'000'000 + n * 1000);
  }
  auto signed_out = migrate();
  EXPECT_EQ(signed_out.error(), "You're not signed in.");
  EXPECT_EQ(file_requests(), 0u);

  sign_in();
  server.script(fakes::Rule{
      "GET", fakes::ClipFileHost::path_of(remote_id(6)), {plain_answer(500, "down")}, false});
  auto failed = migrate();
  EXPECT_EQ(failed.error(), "cloud clip download failed with 500 Internal Server Error: down");
  // The failed answer carries no list, so the catalog is where the finished download of clip 7 can
  // be seen. Work done before the failure is kept.
  EXPECT_EQ((*library->get(clip_id(7)))->local_path, destination(7).string());
  EXPECT_FALSE((*library->get(clip_id(6)))->local_path);
  EXPECT_FALSE((*library->get(clip_id(5)))->local_path);
  for (const auto& r : server.requests()) {
    // Stopping covers every kind of request: nothing may be asked about clip 5, not even its
    // download address.
    EXPECT_EQ(r.path.find(remote_id(5)), std::string::npos) << r.path;
  }

  // Again: 7 is local now; 6 and 5 come, in that order.
  auto rest = migrate();
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ(rest->size(), 2u);
  EXPECT_EQ((*rest)[0].id, clip_id(6));
  EXPECT_EQ((*rest)[1].id, clip_id(5));
  EXPECT_EQ((*rest)[1].local_path, destination(5).string());
  EXPECT_EQ(read_bytes(destination(5)), pattern(1005));
}

// Replaces the start of pruning with a recorder. Tests see when a prune was asked for and which
// file it should spare, while no file is removed behind their back.
class PreviewCache : public ClipDownload {
 protected:
  void SetUp() override {
    ClipDownload::SetUp();
    preview.dir = home.root() / "cloud-preview";
    preview.download = options.download;
    preview.start_prune = [this](fs::path keep) {
      // The callback may arrive on another thread than the test's, so both the recorder and
      // started_prunes take the lock, and the latter hands out a copy.
      std::lock_guard lock(mutex);
      prunes.push_back(std::move(keep));
    };
  }

  std::expected<std::string, std::string> prepare(int n) {
    return run<std::string>([&](auto done) {
      prepare_cloud_preview(*auth, *library, clip_id(n), std::move(done), preview);
    });
  }

  std::vector<fs::path> started_prunes() {
    std::lock_guard lock(mutex);
    return prunes;
  }

  PreviewOptions preview;
  std::mutex mutex;
  std::vector<fs::path> prunes;
};

TEST_F(PreviewCache, ACloudOnlyClipIsPlayedFromItsPreviewFile) {
  sign_in();
  // Its own file: that path as stored, no folder, no request, no prune.
  fs::create_directories(home.root() / "local");
  const std::string own = (home.root() / "local" / "own.mp4").string();
  std::ofstream(own) << "x";
  add_clip(1, remote_id(1), records::CloudState::Synced, own);
  // The result equals a plain string only when it holds that value, so an error fails this check
  // as well.
  EXPECT_EQ(prepare(1), own);
  EXPECT_FALSE(fs::exists(preview.dir));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(started_prunes().empty());

  // Cloud-only (its recorded file is gone): downloaded under the id.
  cloud.put_clip_file(remote_id(2), {pattern(250'000), 0, fakes::Framing::length});
  add_clip(2, remote_id(2), records::CloudState::Synced, (home.root() / "gone.mp4").string());
  // Previews are named by clip id alone, unlike the clips folder, where the title comes first.
  const fs::path file = preview.dir / (clip_id(2) + ".mp4");
  EXPECT_EQ(prepare(2), file.string());
  EXPECT_EQ(read_bytes(file), pattern(250'000));
  EXPECT_EQ(started_prunes(), std::vector<fs::path>{file});
  EXPECT_EQ(file_requests(), 1u);

  // Again: no request, the prune all the same.
  const auto asked = server.requests().size();
  EXPECT_EQ(prepare(2), file.string());
  EXPECT_EQ(server.requests().size(), asked);
  EXPECT_EQ(started_prunes().size(), 2u);

  // An empty file there is no preview: downloaded again.
  std::ofstream(file, std::ios::trunc).close();
  EXPECT_EQ(prepare(2), file.string());
  EXPECT_EQ(read_bytes(file), pattern(250'000));
  EXPECT_EQ(file_requests(), 2u);

  // A failed download: the text, no file, no prune.
  add_clip(3, remote_id(3));
  cloud.put_clip_file(remote_id(3), {pattern(100'000), 0, fakes::Framing::length});
  fakes::Answer cut = plain_answer(200);
  cut.generated = 100'000;
  cut.cut_after = 10'000;
  server.script(fakes::Rule{"GET", fakes::ClipFileHost::path_of(remote_id(3)), {cut}, false});
  // Compared with the count after the failure, so the check does not depend on how many prunes
  // came before.
  const auto pruned = started_prunes().size();
  auto failed = prepare(3);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to read cloud preview body: ")) << failed.error();
  // What remains is clip 2's preview; the 10,000 bytes received for clip 3 are gone.
  EXPECT_EQ(names_in(preview.dir), std::set<std::string>{file.filename()});
  EXPECT_EQ(started_prunes().size(), pruned);

  // Not backed up: the text, after the folder was made.
  fs::remove_all(preview.dir);
  add_clip(4, std::nullopt, records::CloudState::None);
  EXPECT_EQ(prepare(4).error(), "clip is not backed up to cloud");
  EXPECT_TRUE(fs::is_directory(preview.dir));

  platform::sim::fs::fail_at(platform::sim::fs::Point::CreateFolder, EACCES);
  // Clip 2 has no local file, so the call gets as far as making the folder. Unlike a clip
  // download, this error has a prefix.
  EXPECT_EQ(prepare(2).error(), "failed to create cloud preview dir: Permission denied");
  platform::sim::fs::reset();

  auto unknown = run<std::string>(
      [&](auto done) { prepare_cloud_preview(*auth, *library, "../x", std::move(done), preview); });
  EXPECT_EQ(unknown.error(), "clip not found: ../x");
}

// A file of `size` bytes (sparse) last written `age` before `now`.
void sparse_file(const fs::path& path, std::uint64_t size,
                 std::chrono::system_clock::time_point now, std::chrono::seconds age) {
  // The file is created empty and then extended without writing data, so on a file system with
  // sparse files several gibibytes take almost no space.
  std::ofstream(path).close();
  fs::resize_file(path, size);
  // utimes wants seconds and microseconds apart: 1,700,000,000,250,000 becomes 1,700,000,000 and
  // 250,000. A negative age gives a time in the future.
  const auto at =
      std::chrono::duration_cast<std::chrono::microseconds>((now - age).time_since_epoch()).count();
  timeval times[2];
  for (auto& t : times)
    t = {static_cast<time_t>(at / 1'000'000), static_cast<suseconds_t>(at % 1'000'000)};
  // A failed ASSERT leaves this helper but not the test that called it.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(PreviewPrune, OldFilesGoThenTheOldestWhileTheCacheIsOverItsCap) {
  test_support::ScopedTempHome home{"torvex-preview-prune", false};
  const fs::path dir = home.root() / "cloud-preview";
  // The same instant stamps the files and is passed to the prune, so ages are exact however long
  // the test takes.
  const auto now = std::chrono::system_clock::now();
  constexpr std::uint64_t GiB = 1ull << 30;
  struct File {
    std::string name;
    std::uint64_t size;
    std::chrono::seconds age;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    std::optional<std::string> keep;
    std::set<std::string> left;
  };
  // The cap is 4 GiB and the age limit lies between 23 and 25 hours. Three files of 2 GiB make 6;
  // removing the oldest leaves exactly 4, which is allowed. In the kept-file case the other two
  // make 4 GiB and a byte, so a.mp4 goes. Were the kept 3 GiB counted, b.mp4 would have to go too.
  const std::vector<Case> cases = {
      {"over the cap", {{"a.mp4", 3 * GiB, 12h}, {"b.mp4", 2 * GiB, 1h}}, {}, {"b.mp4"}},
      {"exactly the cap", {{"a.mp4", 3 * GiB, 12h}, {"b.mp4", GiB, 1h}}, {}, {"a.mp4", "b.mp4"}},
      {"a byte over", {{"a.mp4", 3 * GiB, 12h}, {"b.mp4", GiB + 1, 1h}}, {}, {"b.mp4"}},
      {"the oldest goes first",
       {{"new.mp4", 2 * GiB, 1h}, {"old.mp4", 2 * GiB, 3h}, {"mid.mp4", 2 * GiB, 2h}},
       {},
       {"new.mp4", "mid.mp4"}},
      {"the kept file is neither removed nor counted",
       {{"kept.mp4", 3 * GiB, 23h}, {"a.mp4", 2 * GiB, 2h}, {"b.mp4", 2 * GiB + 1, 1h}},
       "kept.mp4",
       {"kept.mp4", "b.mp4"}},
      {"a day and an hour", {{"a.mp4", 10, 25h}, {"b.mp4", 10, 23h}}, {}, {"b.mp4"}},
      {"the kept file even when old", {{"a.mp4", 10, 25h}}, "a.mp4", {"a.mp4"}},
      {"a future time", {{"a.mp4", 10, -48h}}, {}, {"a.mp4"}},
      {"any ending counts", {{"a.txt", 3 * GiB, 2h}, {"b.mp4", 2 * GiB, 1h}}, {}, {"b.mp4"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& f : c.files) sparse_file(dir / f.name, f.size, now, f.age);
    std::optional<fs::path> keep;
    if (c.keep) keep = dir / *c.keep;
    prune_cloud_preview_cache(keep, {dir, now});
    EXPECT_EQ(names_in(dir), c.left) << c.name;
  }

  // Subfolders and links are never entered, counted or removed.
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  sparse_file(dir / "sub" / "old.mp4", 10, now, 48h);
  // Following the link would see a file both too old and too large: 5 GiB with the 3 of a.mp4
  // exceed the cap, and a.mp4 would be at risk as well.
  sparse_file(home.root() / "target.mp4", 5 * GiB, now, 48h);
  fs::create_symlink(home.root() / "target.mp4", dir / "link.mp4");
  sparse_file(dir / "a.mp4", 3 * GiB, now, 1h);
  prune_cloud_preview_cache(std::nullopt, {dir, now});
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"sub", "link.mp4", "a.mp4"}));
  EXPECT_TRUE(fs::exists(dir / "sub" / "old.mp4"));
  EXPECT_TRUE(fs::exists(home.root() / "target.mp4"));

  // No folder: it just returns.
  prune_cloud_preview_cache(std::nullopt, {home.root() / "none", now});
  EXPECT_FALSE(fs::exists(home.root() / "none"));
}

using test_support::kUnderAddressSanitizer;
using test_support::status_kib;

TEST_F(ClipDownload, AGibibyteStreamsToDiskWithoutGrowingMemory) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's quarantine holds freed memory";
  constexpr std::uint64_t kSize = 1ull << 30;
  fakes::Answer body = plain_answer(200);
  body.generated = kSize;
  // The rule names the path without a query, yet it has to match the request below, which carries
  // one.
  server.script(fakes::Rule{"GET", "/big.mp4", {body}, false});
  const fs::path dest = home.root() / "big.mp4";
  const auto before = test_support::reset_peak_rss();
  auto got = download_url(server.url("/big.mp4?sig=S"), dest);
  // Read straight after the download, before the checks and the file reads can add to the peak.
  const auto peak = status_kib("VmHWM");
  ASSERT_TRUE(got) << got.error();
  // Both figures are in KiB, so the bound is 32 MiB, a thirty-second of the body. Holding the
  // whole body in memory would exceed it by far.
  EXPECT_LT(peak - before, 32u * 1024) << "KiB before " << before << ", peak " << peak;
  std::cerr << "download of 1 GiB: peak RSS grew " << (peak - before) << " KiB\n";
  EXPECT_EQ(fs::file_size(dest), kSize);
  // The last block arrived at its place.
  std::ifstream in(dest, std::ios::binary);
  // The right size alone would not reveal blocks written in the wrong place. The expected bytes
  // are generated from the same offset, 1,073,737,728, so the tail must match that position in the
  // stream.
  in.seekg(static_cast<std::streamoff>(kSize - 4096));
  std::string tail(4096, '\0');
  in.read(tail.data(), 4096);
  std::string want(4096, '\0');
  fakes::pattern_fill(kSize - 4096, want);
  EXPECT_EQ(tail, want);
}

}  // namespace
}  // namespace torvex::commands::cloud
