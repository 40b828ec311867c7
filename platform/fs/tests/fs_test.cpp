#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(io_error_text(ENOSPC), "No space left on device");
}

class FileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvex-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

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

  auto m = replace_file(dir_ / "absent", dir_ / "target");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "No such file or directory (0x80070002)");

  std::ofstream(dir_ / "plain") << "x";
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
    std::filesystem::remove(target);
    sim::fs::fail_at(c.point, c.code);
    EXPECT_EQ(text(create_folders(dir_ / "sub")), c.create);
    EXPECT_EQ(text(write_file_durably(temp, "data")), c.write);
    std::ofstream(temp) << "data";
    EXPECT_EQ(text(replace_file(temp, target)), c.replace);
    EXPECT_EQ(std::filesystem::exists(target), std::string(c.replace).empty());
    sim::fs::clear(c.point);
    EXPECT_EQ(sim::fs::failure_at(c.point), 0);
  }
}

}  // namespace
}  // namespace torvex::platform::fs
