// The machine-state folder's refusals and the key table read from its
// "keyboard" file, including the generic modifier codes.

#include "platform/input/input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/input/sim.h"
#include "platform/sim/system_dir.h"
#include "tests/support/temp_home.h"

namespace torvex::platform::input {
namespace {

namespace fs = std::filesystem;

class KeyStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("torvex-keys", false);
    dir_ = home_->root() / "sim";
    ::setenv("TORVEX_SIM_SYSTEM_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
    home_.reset();
  }
  static bool down(int vk) { return (get_async_key_state(vk) & 0x8000) != 0; }

  std::optional<test_support::ScopedTempHome> home_;
  fs::path dir_;
};

TEST_F(KeyStateTest, FolderIsMadePrivateAndRefusedWhenOthersCouldWriteIt) {
  auto made = sim::system_dir();
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir_);
  struct stat st{};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir_.c_str(), 0770);
  EXPECT_NE(sim::system_dir().error().find("open to other users"), std::string::npos);
  ::chmod(dir_.c_str(), 0700);

  const fs::path link = home_->root() / "link";
  fs::create_directory_symlink(dir_, link);
  ::setenv("TORVEX_SIM_SYSTEM_DIR", link.c_str(), 1);
  EXPECT_NE(sim::system_dir().error().find("symbolic link"), std::string::npos);
  // No usable folder: no key is down, and setting one fails.
  EXPECT_FALSE(down(0x77));
  EXPECT_FALSE(sim::input::set_key(0x77, true));

  ::unsetenv("TORVEX_SIM_SYSTEM_DIR");
  fs::create_directories(home_->root() / "run");
  ::chmod((home_->root() / "run").c_str(), 0700);
  EXPECT_EQ(*sim::system_dir(), home_->root() / "run" / "torvexd-sim-system");
}

TEST_F(KeyStateTest, ReadsTheSharedTableWithEitherSideForTheModifiers) {
  EXPECT_FALSE(down(0x77));  // no file yet
  ASSERT_TRUE(sim::input::set_key(0x77, true));
  EXPECT_TRUE(down(0x77));
  EXPECT_FALSE(down(0x78));
  // Only the "down now" bit: the low bit never appears.
  EXPECT_EQ(get_async_key_state(0x77) & 1, 0);

  // Another writer's table (a short file counts the rest as up).
  {
    std::ofstream out(dir_ / "keyboard", std::ios::binary | std::ios::trunc);
    out.put(0).put(0).put(0);
  }
  EXPECT_FALSE(down(0x77));

  struct Case {
    std::uint8_t set;
    int generic;
  };
  for (const Case c : {Case{0xA0, 0x10}, Case{0xA1, 0x10}, Case{0xA2, 0x11}, Case{0xA3, 0x11},
                       Case{0xA4, 0x12}, Case{0xA5, 0x12}, Case{0x11, 0x11}}) {
    ASSERT_TRUE(sim::input::set_key(c.set, true));
    for (int generic = 0x10; generic <= 0x12; ++generic) {
      EXPECT_EQ(down(generic), generic == c.generic) << std::hex << int(c.set) << " " << generic;
    }
    ASSERT_TRUE(sim::input::set_key(c.set, false));
  }
  sim::input::reset();
  EXPECT_FALSE(fs::exists(dir_ / "keyboard"));
}

}  // namespace
}  // namespace torvex::platform::input
