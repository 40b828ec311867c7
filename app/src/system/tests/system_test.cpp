// Disk usage, revealing a file, opening an address, and the interface's log lines.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/src/system/disk_space.h"
#include "app/src/system/frontend_log.h"
#include "app/src/system/open_and_reveal.h"
#include "core/src/log/log.h"
#include "platform/opener/sim.h"
#include "platform/sim/fs.h"
#include "platform/sim/sim.h"
#include "tests/support/regex.h"

namespace torvex::system {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named after the process id and the test, so that runs side by
// side do not share files.
class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("system-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("TORVEX_EXPLORER");
    fs::remove_all(dir_);
  }
  fs::path dir_;
  platform::sim::ScopedReset sim_{platform::sim::opener::reset};
};

TEST_F(SystemTest, DiskUsageMeasuresTheNearestExistingFolder) {
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  // Neither folder exists, so the walk climbs two levels and measures the volume of `dir_`.
  auto usage = disk_usage_of(dir_ / "Torvexd" / "clips");
  ASSERT_TRUE(usage) << usage.error();
  // Block counts are in units of `f_frsize`. Only the total is compared with the direct query,
  // because free space can change between the two calls.
  EXPECT_EQ(usage->total_bytes, static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize);
  EXPECT_LE(usage->free_bytes, usage->total_bytes);
  EXPECT_EQ(usage->used_bytes, usage->total_bytes - usage->free_bytes);

  // A volume that refuses the query, and a path that names no volume at all.
  const std::string text = R"(GetDiskFreeSpaceExW failed: .+ \(0x[0-9A-F]{8}\))";
  {
    platform::sim::ScopedReset fs_sim{platform::sim::fs::reset};
    // The folder exists, so the failure comes from the volume query itself and not from the walk
    // up.
    platform::sim::fs::fail_at(platform::sim::fs::Point::VolumeQuery, EIO);
    auto refused = disk_usage_of(dir_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(::torvex::test_support::regex_match(refused.error(), text)) << refused.error();
  }
  // An empty path fails `stat` and has no parent, so it is queried as it stands and the query
  // reports the error.
  auto failed = disk_free_space("");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(::torvex::test_support::regex_match(failed.error(), text)) << failed.error();
}

TEST_F(SystemTest, OnlyHttpAndHttpsAddressesReachTheOpener) {
  // Near misses of the accepted forms: wrong case, a leading space, a longer scheme, and launch
  // ids with a letter, a sign, a trailing slash, no digits, or eleven digits where ten are the
  // limit.
  for (const char* url :
       {"HTTPS://example.com", "mailto:a@b.c", "file:///etc/passwd", "httpx://a", " https://a",
        "steam://rungameid/570x", "steam://install/570", "steam://rungameid/",
        "steam://rungameid/12345678901", "steam://rungameid/570/", "STEAM://rungameid/570",
        "steam://rungameid/-1"}) {
    auto r = open_http_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), std::string("refusing to open non-http(s) url: ") + url);
  }
  // Plain http leaves this machine never.
  for (const char* url : {"http://evil.example/", "http://localhost:1@evil.example/"}) {
    auto r = open_http_url(url);
    ASSERT_FALSE(r) << url;
    // These pass the scheme test, so the wording is that of the opener's address check.
    EXPECT_EQ(r.error(), "refusing to open a non-https address");
  }
  ASSERT_TRUE(open_http_url("https://example.com/a?b"));
  ASSERT_TRUE(open_http_url("http://localhost:1"));
  ASSERT_TRUE(open_http_url("steam://rungameid/1234567890"));
  const auto requests = platform::sim::opener::requests();
  // Only the three accepted addresses are recorded, so none of the refused ones above got as far
  // as the opener.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "steam://rungameid/1234567890");
  EXPECT_EQ(requests[0].kind, "open");
  EXPECT_EQ(requests[0].target, "https://example.com/a?b");

  platform::sim::opener::fail_open("no handler for the address");
  EXPECT_EQ(open_http_url("https://x").error(), "no handler for the address");
}

TEST_F(SystemTest, RevealFallsBackToTheExplorerAndNamesBothFailures) {
  std::ofstream(dir_ / "clip.mp4") << "x";
  fs::create_directories(dir_ / "sub");
  ASSERT_TRUE(reveal_path_in_explorer((dir_ / "sub" / ".." / "clip.mp4").string()));
  auto requests = platform::sim::opener::requests();
  ASSERT_EQ(requests.size(), 1u);
  // The path was passed with "sub/..", and the opener records it resolved. It is the only request,
  // and no fallback program was needed.
  EXPECT_EQ(requests[0].target, fs::canonical(dir_ / "clip.mp4").string());

  // The opener cannot canonicalise a missing file; the explorer still gets it as passed.
  const fs::path script = dir_ / "explorer.sh";
  const fs::path seen = dir_ / "seen";
  // The script writes its first argument to a temporary name and then renames it, so the loop
  // below, which waits for `seen` to exist, cannot read it half written.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << seen.string() << ".tmp && mv "
                        << seen.string() << ".tmp " << seen.string() << "\n";
  // The script needs the execute permission to be started as a program.
  fs::permissions(script, fs::perms::owner_all);
  ::setenv("TORVEX_EXPLORER", script.c_str(), 1);
  const std::string missing = (dir_ / "gone.mp4").string();
  auto revealed = reveal_path_in_explorer(missing);
  ASSERT_TRUE(revealed) << revealed.error();
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the child is not waited for
  }
  std::stringstream got;
  got << std::ifstream(seen).rdbuf();
  EXPECT_EQ(got.str(), "/select," + missing);

  ::setenv("TORVEX_EXPLORER", (dir_ / "no-such-program").c_str(), 1);
  // A program that cannot be started is still reported although it runs detached, and the message
  // carries the opener's failure as well.
  auto failed = reveal_path_in_explorer(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "reveal failed: opener=No such file or directory; explorer=No such file or directory");
}

TEST(FrontendLog, LevelsTargetAndContext) {
  struct Case {
    const char* level;
    log::Level expected;
  };
  // Level words match whole and in lower case only, so "WARN", "warning" and the empty word all
  // fall to info.
  const Case cases[] = {{"error", log::Level::Error}, {"warn", log::Level::Warn},
                        {"debug", log::Level::Debug}, {"info", log::Level::Info},
                        {"WARN", log::Level::Info},   {"warning", log::Level::Info},
                        {"", log::Level::Info}};
  for (const auto& c : cases) EXPECT_EQ(frontend_log_level(c.level), c.expected) << c.level;

  // The capture has to be in place before the two writes for it to record them.
  log::Capture cap;
  write_frontend_log("warn", "probe message", std::string("window.onerror"));
  write_frontend_log("error", "no context", std::nullopt);
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "webview");
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(cap.field("probe message", "context"), "window.onerror");
  EXPECT_EQ(cap.field("no context", "context"), "");
}

}  // namespace
}  // namespace torvex::system
