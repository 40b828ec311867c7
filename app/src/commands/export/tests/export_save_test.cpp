// Export saving where the disk or the catalog fails, and what a new library
// clip takes from the probed file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/adapters/library/sqlite_clip_library.h"
#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/export/export_save.h"
#include "platform/sim/fs.h"
#include "tests/support/run_command.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;
using platform::sim::fs::Point;

// Calls store_exported_clip directly on a real catalog in the temporary home, with faults injected
// through the simulated file system.
class ExportSaveTest : public library_testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    auto opened = adapters::library::SqliteClipLibrary::open(db());
    ASSERT_TRUE(opened) << opened.error().display();
    library_.library = *opened;
  }
  void TearDown() override {
    // Runs even when an ASSERT has left the test early, so a fault still armed cannot reach the
    // next test. The fixture then lets go of the catalog before the base class tears down the home
    // that holds its file.
    platform::sim::fs::reset();
    library_.library.reset();
    TempHome::TearDown();
  }
  fs::path db() const { return root() / "library.db"; }
  fs::path clips() const { return root() / "data" / "Torvexd" / "clips"; }

  std::expected<std::string, std::string> save(std::string_view bytes, dispatch::Headers headers) {
    dispatch::Request request{"save_exported_clip", dispatch::RawBody(bytes.begin(), bytes.end()),
                              std::move(headers), dispatch::Reply([](dispatch::Outcome) {})};
    return store_exported_clip(library_, request);
  }
  // An ffmpeg-made clip of `frames` frames at 30 fps.
  std::string make_clip(std::string_view codec, int frames, std::string_view extra = "") {
    // The name comes from codec and frame count only, and -y overwrites, so a second call with the
    // same pair replaces the first file. At 30 fps, 15 frames make half a second.
    const fs::path out = root() / fmt::format("{}-{}.mp4", codec, frames);
    auto made = test_support::run_command(fmt::format(
        "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v {} -c:v {} "
        "-preset ultrafast -bf 0 {} {} '{}'",
        frames, codec, codec == "libx265" ? "-tag:v hvc1 -x265-params log-level=none" : "", extra,
        out.string()));
    EXPECT_EQ(made.exit_code, 0) << made.output;
    return read_file(out);
  }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code form turns a missing folder into an empty list instead of an exception. An
    // empty result therefore means either no folder or no files, and both count as nothing left
    // behind.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  library::LibraryState library_;
};

// The header is stored as "X-Dest-Path" and asked for in lower case, so the lookup must ignore
// case. "+" stays a plus, broken pairs such as "%zz" stay as written, and a lone "%C3" decodes to
// an incomplete sequence and becomes U+FFFD. A raw non-ASCII byte or DEL makes the whole value
// absent, while a tab is allowed.
TEST(DecodedHeaderValue, DecodesOnlyPercentPairsOfReadableHeaders) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  const std::vector<Case> cases = {
      {"%2Fa%20b%5Cc", "/a b\\c"},
      {"a+b", "a+b"},
      {"%zz%4", "%zz%4"},
      {"100%", "100%"},
      {"%c3%a9", "\xC3\xA9"},
      {"%C3", "\xEF\xBF\xBD"},
      {"\tx", "\tx"},
      {"caf\xC3\xA9", std::nullopt},
      {"a\x7F", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decoded_header_value({{"X-Dest-Path", c.raw}}, "x-dest-path"), c.decoded) << c.raw;
  }
  EXPECT_EQ(decoded_header_value({}, "x-dest-path"), std::nullopt);
}

// Fails the save in turn at opening, writing, flushing and moving, in both modes. Whatever the
// point, the earlier file must keep its content and no temporary file may stay next to it.
TEST_F(ExportSaveTest, AFailedWriteKeepsTheUsersFileAndLeavesNothingBeside) {
  struct Case {
    Point point;
    int error;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {Point::Open, EACCES, "Permission denied"},
      {Point::Write, ENOSPC, "No space left on device"},
      {Point::Flush, EIO, "Input/output error"},
      {Point::Move, EACCES, "Permission denied (0x80070005)"},
  };
  const fs::path dest = root() / "out" / "mine.mp4";
  write_file(dest, "the user's earlier file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // One armed fault has to hit both saves; it is cleared before the checks look at the disk.
    platform::sim::fs::fail_at(c.point, c.error);
    auto file_mode = save("new bytes", {{"x-dest-path", dest.string()}});
    auto library_mode = save("new bytes", {{"x-into-library", "1"}});
    platform::sim::fs::reset();
    ASSERT_FALSE(file_mode);
    EXPECT_EQ(file_mode.error(), "save_exported_clip: could not write the export: " + c.detail);
    EXPECT_EQ(read_file(dest), "the user's earlier file");
    EXPECT_EQ(names(dest.parent_path()), std::vector<std::string>{"mine.mp4"});
    ASSERT_FALSE(library_mode);
    EXPECT_EQ(library_mode.error(), "save_exported_clip: could not write the export: " + c.detail);
    EXPECT_TRUE(names(clips()).empty());
  }
  // After all the failed library saves the catalog must have no row either.
  EXPECT_TRUE(library_.library->list()->empty());
}

// The encoder's name differs from the codec name stored, so the value has to come from the file's
// track. 15 frames at 30 fps also test the rounding of the duration.
TEST_F(ExportSaveTest, TheCodecIsTheProbedTracks) {
  struct Case {
    std::string encoder;
    std::string codec;
  };
  for (const Case& c : {Case{"libx264", "h264"}, Case{"libx265", "hevc"}}) {
    auto saved = save(make_clip(c.encoder, 15), {{"x-into-library", "1"}});
    ASSERT_TRUE(saved) << saved.error();
    auto clip = library_.library->get(*saved);
    // Two layers to check: the lookup may fail, and a successful one may find no clip.
    ASSERT_TRUE(clip && *clip);
    EXPECT_EQ((*clip)->codec, c.codec);
    EXPECT_EQ((*clip)->duration_seconds, 1u);  // 0.5 s rounds up
    EXPECT_EQ(std::tie((*clip)->width, (*clip)->height, (*clip)->fps),
              std::make_tuple(64u, 48u, 30u));
  }
}

TEST_F(ExportSaveTest, ARefusedRowTakesItsFileWithIt) {
  const std::string clip = make_clip("libx264", 15);
  // Dropping the table behind the open catalog makes storing the row fail, although the clip
  // itself is sound enough to be inspected. The clips folder must then be empty again.
  auto dropped = test_support::run_command("sqlite3 '" + db().string() + "' 'drop table clips'");
  ASSERT_EQ(dropped.exit_code, 0) << dropped.output;
  auto saved = save(clip, {{"x-into-library", "1"}});
  ASSERT_FALSE(saved);
  // Only the fixed start is compared, as the rest is the backend's own wording.
  EXPECT_TRUE(saved.error().starts_with(
      "save_exported_clip: could not save the new clip: library backend failure: "))
      << saved.error();
  EXPECT_TRUE(names(clips()).empty());
}

// The movie box comes first, so a body cut short still has whole tables.
TEST_F(ExportSaveTest, ACutShortExportIsRefusedAndLeavesNoClip) {
  std::string clip = make_clip("libx264", 30, "-movflags +faststart");
  // Keeps the first three quarters, so the tables still list samples that lie beyond the end of
  // the file.
  clip.resize(clip.size() * 3 / 4);
  auto saved = save(clip, {{"x-into-library", "1"}});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with(
      "save_exported_clip: could not inspect the export: muxing unsupported for truncated MP4: "))
      << saved.error();
  EXPECT_TRUE(names(clips()).empty());
  EXPECT_TRUE(library_.library->list()->empty());
}

}  // namespace
}  // namespace torvex::commands::exporting
