// The status probe's file reads name the system's reason, and the session
// pipe name gives up on a random source that keeps failing.

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>

#include "app/src/input_host/ports.h"
#include "app/src/input_host/session.h"
#include "tests/support/temp_home.h"

namespace torvex::input_host {
namespace {

namespace fs = std::filesystem;

// A missing file, a path that runs through a regular file and a folder must each keep a different
// error text, so a report tells them apart.
TEST(HelperFileRead, FailuresCarryTheirOwnCause) {
  test_support::ScopedTempHome home{"torvex-helper-read", false};
  const fs::path file = home.root() / "collector.exe";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // read.
  std::ofstream(file, std::ios::binary) << "MZ bytes";
  fs::create_directories(home.root() / "folder");
  struct Case {
    fs::path path;
    std::string error;  // empty: read
  };
  const std::vector<Case> cases = {
      {file, ""},
      {home.root() / "missing.exe", "The system cannot find the file specified. (os error 2)"},
      {file / "inside", "The system cannot find the path specified. (os error 3)"},
      {home.root() / "folder", "Is a directory (os error 31)"},
  };
  for (const auto& c : cases) {
    auto read = read_helper_file(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, "MZ bytes");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

// The name needs 16 random bytes. In the second case 5 and 11 make up the 16, while the
// interruption and the empty read each cost a read, four in all. A source that gives nothing has
// no system reason to append, so its error text ends earlier.
TEST(SessionPipeName, RetriesShortReadsButNotForEver) {
  struct Case {
    const char* name;
    std::vector<long> answers;  // per read: bytes given, or -errno
    std::string error;          // empty: a name
    int reads;
  };
  const std::vector<Case> cases = {
      {"whole at once", {16}, "", 1},
      {"short reads and an interruption", {5, -EINTR, 0, 11}, "", 4},
      {"a failing source",
       {-EIO},
       "cannot create the input session pipe name: the system random source failed: "
       "Input/output error",
       kPipeNameRandomReads},
      {"a source that never gives",
       {0},
       "cannot create the input session pipe name: the "
       "system random source failed",
       kPipeNameRandomReads},
  };
  for (const auto& c : cases) {
    int reads = 0;
    RandomSource source = [&](unsigned char* out, std::size_t size) -> long {
      // Past the end of the script the last answer repeats, so a single -EIO fails each of the
      // kPipeNameRandomReads attempts.
      const long answer = c.answers[std::min<std::size_t>(reads, c.answers.size() - 1)];
      ++reads;
      if (answer < 0) {
        // The source follows the system call convention: -1 as the result, with the reason in
        // errno.
        errno = static_cast<int>(-answer);
        return -1;
      }
      const auto n = std::min<std::size_t>(static_cast<std::size_t>(answer), size);
      // With 0xAB everywhere the version digit would come out as a, so the 4 in the pattern shows
      // that the name code sets it.
      for (std::size_t i = 0; i < n; ++i) out[i] = 0xAB;
      return static_cast<long>(n);
    };
    auto name = session_pipe_name(4242, source);
    EXPECT_EQ(reads, c.reads) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(name) << c.name << ": " << name.error();
      EXPECT_TRUE(std::regex_match(*name, std::regex(R"(\\\\\.\\pipe\\torvexd-input-session-4242-)"
                                                     R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                                                     R"([89ab][0-9a-f]{3}-[0-9a-f]{12})")))
          << *name;
    } else {
      ASSERT_FALSE(name) << c.name;
      EXPECT_EQ(name.error(), c.error) << c.name;
    }
  }
  // The system source makes names that differ.
  auto a = session_pipe_name(1);
  auto b = session_pipe_name(1);
  ASSERT_TRUE(a && b);
  // Both names carry the same process id, so only the random part can make them differ.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace torvex::input_host
