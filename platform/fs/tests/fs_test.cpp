/*
 * Checks the error texts and the file operations against real files in a fresh temporary folder
 * for each FileOps test. Failures come from two sources: real ones, such as a missing folder, and
 * simulated ones armed at a single point to show which operation consults it. The remaining tests
 * cover folder modes and which leftovers the clean-up may take.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>

#include "platform/fs/fs.h"
#include "platform/fs/windows_error.h"
#include "platform/sim/fs.h"
#include "platform/sim/sim.h"
#include "tests/support/regex.h"

namespace torvex::platform::fs {
namespace {

using sim::fs::Point;

TEST(WindowsErrorText, MapsErrnoToTheWin32CodeAndHresult) {
  struct Case {
    int errno_value;
    std::uint32_t win32;
    const char* text;
  };
  // The number in brackets is 0x80070000 with the Win32 code in its low bits: 206 is 0xCE, giving
  // 0x800700CE, and 1117 is 0x45D. EACCES and EPERM share code 5 yet keep their own words.
  const Case cases[] = {
      {ENOENT, 2, "No such file or directory (0x80070002)"},
      {ENOTDIR, 3, "Not a directory (0x80070003)"},
      {EACCES, 5, "Permission denied (0x80070005)"},
      {EPERM, 5, "Operation not permitted (0x80070005)"},
      {EXDEV, 17, "Invalid cross-device link (0x80070011)"},
      {EROFS, 19, "Read-only file system (0x80070013)"},
      {EBUSY, 32, "Device or resource busy (0x80070020)"},
      {EEXIST, 80, "File exists (0x80070050)"},
      {EINVAL, 87, "Invalid argument (0x80070057)"},
      {ENOSPC, 112, "No space left on device (0x80070070)"},
      {ENAMETOOLONG, 206, "File name too long (0x800700CE)"},
      {EIO, 1117, "Input/output error (0x8007045D)"},
      {ELOOP, 31, "Too many levels of symbolic links (0x8007001F)"},
  };
  const std::string form = R"(^.+ \(0x[0-9A-F]{8}\)$)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(win32_error_from_errno(c.errno_value), c.win32);
    EXPECT_EQ(windows_error_text(c.errno_value), c.text);
    EXPECT_TRUE(::torvex::test_support::regex_match(windows_error_text(c.errno_value), form));
  }
  // Zero is success and must stay zero, without the failure bits the other codes gain.
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(io_error_text(ENOSPC), "No space left on device");
}

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvex-fs-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and `pattern`
    // holds the real name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Tied to the fixture's lifetime, so a failure armed in one test does not reach the next.
  sim::ScopedReset sim_{sim::fs::reset};
  std::filesystem::path dir_;
};

TEST_F(FileOps, WriteTruncatesAndReplaceSwapsWholeFiles) {
  const auto target = dir_ / "a" / "b" / "settings.json";
  ASSERT_TRUE(create_folders(target.parent_path()));
  ASSERT_TRUE(create_folders(target.parent_path()));  // already there: fine
  ASSERT_TRUE(write_file_durably(target, "old and longer"));
  const auto temp = dir_ / "a" / "b" / "settings.json.x.tmp";
  ASSERT_TRUE(write_file_durably(temp, "longer text"));
  // Shorter than the text before it: without truncation the file would read "newger text".
  ASSERT_TRUE(write_file_durably(temp, "new"));
  EXPECT_EQ(read(temp), "new");
  ASSERT_TRUE(replace_file(temp, target));
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST_F(FileOps, RealFailuresCarryTheirTexts) {
  auto w = write_file_durably(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, ENOENT);
  EXPECT_EQ(w.error().message, "No such file or directory");

  // Fails while opening the source for its flush, before any rename is tried.
  auto m = replace_file(dir_ / "absent", dir_ / "target");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "No such file or directory (0x80070002)");

  std::ofstream(dir_ / "plain") << "x";
  // A plain file stands where a parent folder is needed, which is ENOTDIR, not ENOENT.
  auto d = create_folders(dir_ / "plain" / "sub");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "Not a directory");

  remove_file_quietly(dir_ / "never-existed");  // no error to see
}

TEST_F(FileOps, SimulatedFailuresHitTheirStepOnly) {
  struct Case {
    Point point;
    int code;
    const char* create;
    const char* write;
    const char* replace;
  };
  // An empty string means the operation must succeed. Each row has one text, so a point that
  // leaked into another operation would fail the row.
  const Case cases[] = {
      {Point::CreateFolder, EACCES, "Permission denied", "", ""},
      {Point::Open, EROFS, "", "Read-only file system", ""},
      {Point::Write, ENOSPC, "", "No space left on device", ""},
      {Point::Flush, EIO, "", "Input/output error", ""},
      {Point::Move, EBUSY, "", "", "Device or resource busy (0x80070020)"},
  };
  auto text = [](const std::expected<void, Error>& r) { return r ? "" : r.error().message; };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.point));
    const auto target = dir_ / "t";
    const auto temp = dir_ / "t.tmp";
    // Removed each round so that its existence further down can only come from this round's
    // replace.
    std::filesystem::remove(target);
    sim::fs::fail_at(c.point, c.code);
    EXPECT_EQ(text(create_folders(dir_ / "sub")), c.create);
    EXPECT_EQ(text(write_file_durably(temp, "data")), c.write);
    // Written past the simulated points, because the move needs a source even in the rounds where
    // the durable write was made to fail.
    std::ofstream(temp) << "data";
    EXPECT_EQ(text(replace_file(temp, target)), c.replace);
    EXPECT_EQ(std::filesystem::exists(target), std::string(c.replace).empty());
    // Disarmed before the next row, which would otherwise run with two points failing.
    sim::fs::clear(c.point);
    EXPECT_EQ(sim::fs::failure_at(c.point), 0);
  }
}

TEST_F(FileOps, PrivateFoldersAre0700WhateverTheUmask) {
  // With no umask an ordinary folder would come out as 0777, so 0700 shows the mode was asked for.
  // The old mask is put back before the first assertion, since a fatal one returns at once and
  // would leave it changed for later tests.
  const mode_t old = ::umask(0);
  auto made = create_private_folders(dir_ / "a" / "b");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message;
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b"}) {
    EXPECT_EQ(std::filesystem::status(p).permissions(), std::filesystem::perms::owner_all) << p;
  }
  EXPECT_TRUE(create_private_folders(dir_ / "a" / "b"));  // already there
  std::ofstream(dir_ / "file") << "x";
  // mkdir reports EEXIST for a plain file too; the folder check at the end is what refuses it.
  EXPECT_FALSE(create_private_folders(dir_ / "file"));
}

TEST_F(FileOps, RemoveTemporariesTakesOnlyItsOwnPattern) {
  struct Case {
    const char* name;
    bool goes;
  };
  // Both letter cases of a UUID go. The third name is one character short, "mine" is no UUID, and
  // "settings.json.tmp" has no middle at all.
  const Case cases[] = {
      {"settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.tmp", true},
      {"settings.json.0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B.tmp", true},
      {"settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5.tmp", false},
      {"settings.json.mine.tmp", false},
      {"settings.json", false},
      {"settings.json.tmp", false},
      {"other.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.tmp", false},
      {"settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.tmp.keep", false},
  };
  for (const auto& c : cases) std::ofstream(dir_ / c.name) << "x";
  // A folder with a perfectly matching name must survive, as only regular files are removed.
  std::filesystem::create_directory(dir_ /
                                    "settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c.tmp");
  EXPECT_EQ(remove_temporaries(dir_, "settings.json", uuid_text), 2u);
  for (const auto& c : cases) EXPECT_EQ(!std::filesystem::exists(dir_ / c.name), c.goes) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(
      dir_ / "settings.json.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c.tmp"));

  // The three middles separate the tests: "12-3" goes to replace_temp_middle, "12" to all_digits,
  // and "12-" fits neither and stays.
  std::ofstream(dir_ / "reg.json.12-3.tmp") << "x";
  std::ofstream(dir_ / "reg.json.12.tmp") << "x";
  std::ofstream(dir_ / "reg.json.12-.tmp") << "x";
  EXPECT_EQ(remove_temporaries(dir_, "reg.json", replace_temp_middle), 1u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "reg.json.12-3.tmp"));
  EXPECT_EQ(remove_temporaries(dir_, "reg.json", all_digits), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "reg.json.12-.tmp"));
  // A missing folder counts as nothing to remove, not as an error.
  EXPECT_EQ(remove_temporaries(dir_ / "missing", "reg.json", all_digits), 0u);
}

}  // namespace
}  // namespace torvex::platform::fs
