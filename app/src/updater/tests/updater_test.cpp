// The updater against a loopback release host: checks, installs of signed
// packages, and what a bad download or a failing disk leaves behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "app/src/updater/tests/signing_fixture.h"
#include "app/src/updater/updater.h"
#include "platform/sim/fs.h"
#include "tests/fakes/common/fake_server.h"

namespace torvex::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Joins a scratch folder, a signing key and a loopback server. The scratch folder is declared
// first because the paths below are built from it, and it is destroyed last.
class UpdaterTest : public ::testing::Test {
 protected:
  testing::ScratchDir scratch{"updater"};
  testing::SigningKeys keys{scratch.path() / "keys"};
  fakes::FakeServer host;
  fs::path data = scratch.path() / "data";
  fs::path package = scratch.path() / "torvexd-0.9.0.tar.gz";
  std::string package_bytes;

  void SetUp() override {
    // Simulated disk failures are process-wide, so they are cleared both before and after each
    // test; one left armed would break the next.
    platform::sim::fs::reset();
    // 70000 bytes is more than the 65536 the updater allows for a body held in memory, so a
    // successful install also shows that this cap does not limit the package. As 13 is odd, the
    // pattern goes through all 256 byte values.
    for (int i = 0; i < 70000; ++i) package_bytes += static_cast<char>(i * 13 % 256);
    write_text(package, package_bytes);
  }
  void TearDown() override { platform::sim::fs::reset(); }

  UpdaterOptions options(std::string key) {
    UpdaterOptions o;
    o.web_base = host.url();
    o.current_version = "0.8.0";
    o.public_key = std::move(key);
    // The callback captures the fixture, so an Updater made from these options must not outlive
    // the test.
    o.data_dir = [this]() -> std::expected<fs::path, std::string> { return data; };
    return o;
  }

  static fakes::Answer body(std::string text) {
    fakes::Answer a;
    a.body = std::move(text);
    return a;
  }

  // Publishes `version` with the package at /p/<name> answering `served`.
  void publish(const std::string& version, const std::string& signature, fakes::Answer served) {
    json_manifest = "{\"version\":\"" + version + "\",\"url\":\"" +
                    host.url("/p/torvexd-0.9.0.tar.gz") + "\",\"signature\":";
    std::string escaped;
    // A signature spans several lines, and a JSON string cannot hold a raw newline. Nothing else
    // is escaped, so the text must contain no quotes or backslashes.
    for (char c : signature) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    json_manifest += "\"" + escaped + "\"}";
    // Clears the rules of an earlier call first, so a test can publish several versions in turn
    // without an old answer being served.
    host.reset();
    host.script(fakes::Rule{"GET", "/releases/latest.json", {body(json_manifest)}, true});
    host.script(fakes::Rule{"GET", "/p/torvexd-0.9.0.tar.gz", {std::move(served)}, true});
  }

  // Nothing but the folder itself (and what the test put there).
  std::vector<std::string> left_in_data() {
    std::vector<std::string> names;
    std::error_code ec;
    // A data folder that does not exist sets the error code and gives an empty list, the same as a
    // folder with nothing in it.
    for (auto it = fs::recursive_directory_iterator(data, ec);
         !ec && it != fs::recursive_directory_iterator(); ++it) {
      names.push_back(fs::relative(it->path(), data).string());
    }
    // Directory iteration has no set order, so the names are sorted before tests compare them with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string json_manifest;
};

TEST_F(UpdaterTest, ChecksAnswerTheNewerReleaseOrNone) {
  Updater updater(options(keys.public_key()));
  const std::string sig = keys.sign(package);
  // The running version is 0.8.0. Its own release candidate ranks below it and is not offered,
  // while 0.8.1-rc.1 ranks above it although it is a pre-release.
  for (auto [version, newer] : {std::pair{"0.9.0", true}, std::pair{"0.8.0", false},
                                std::pair{"0.8.0-rc.1", false}, std::pair{"0.8.1-rc.1", true}}) {
    publish(version, sig, body(package_bytes));
    auto found = updater.check();
    ASSERT_TRUE(found) << found.error();
    // The result has two layers: the outer one says whether the check worked, the inner one
    // whether there is a newer release.
    EXPECT_EQ(found->has_value(), newer) << version;
    if (newer) {
      EXPECT_EQ((*found)->version, version);
    }
  }
  auto asked = host.requests();
  ASSERT_FALSE(asked.empty());
  // The last request is still the manifest, so checking alone did not go on to fetch the package.
  EXPECT_EQ(asked.back().path, "/releases/latest.json");
}

TEST_F(UpdaterTest, FailedChecksSayWhy) {
  struct Case {
    const char* name;
    std::optional<fakes::Answer> manifest;  // none: the host is down
    std::string key;
    std::string error;
  };
  fakes::Answer missing;
  missing.status = 404;
  const std::string key = keys.public_key();
  // The first case has an empty key and is refused before anything is fetched, so its manifest
  // does not matter. Errors are compared by their start, because the rest may come from the JSON
  // parser or the network.
  const Case cases[] = {
      {"not configured", body("{}"), "", "updates are not configured in this build"},
      {"no manifest", missing, key, "the release manifest could not be fetched: 404 Not Found"},
      {"not json", body("<html>"), key, "the release manifest is malformed: "},
      {"lacks a key", body(R"({"version":"0.9.0","url":"https://a/p"})"), key,
       "the release manifest is malformed: \"signature\""},
      {"bad version", body(R"({"version":"nine","url":"https://a/p","signature":"s"})"), key,
       "the release manifest is malformed: \"nine\" is not a version"},
      {"plain http", body(R"({"version":"0.9.0","url":"http://example.com/p","signature":"s"})"),
       key, "the release manifest is malformed: the package address refused"},
      {"host down", std::nullopt, key, "the release manifest could not be fetched: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options(c.key);
    host.reset();
    if (c.manifest) {
      host.script(fakes::Rule{"GET", "/releases/latest.json", {*c.manifest}, true});
    } else {
      // This has to be changed before the options are moved into the Updater below.
      o.web_base = "http://127.0.0.1:1";
    }
    Updater updater(std::move(o));
    auto found = updater.check();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().starts_with(c.error)) << found.error();
  }
}

TEST_F(UpdaterTest, InstallsAVerifiedPackageUnderItsVersion) {
  Updater updater(options(keys.public_key()));
  publish("0.9.0", keys.sign(package), body(package_bytes));
  auto installed = updater.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->version, "0.9.0");
  EXPECT_EQ(installed->package, data / "updates" / "0.9.0" / "torvexd-0.9.0.tar.gz");
  EXPECT_EQ(read_text(installed->package), package_bytes);
  // The full listing also proves that the temporary download file is gone from the data folder.
  EXPECT_EQ(left_in_data(), (std::vector<std::string>{"updates", "updates/0.9.0",
                                                      "updates/0.9.0/torvexd-0.9.0.tar.gz"}));
  // Nothing it downloads may run.
  auto perms = fs::status(installed->package).permissions();
  EXPECT_EQ(perms & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
            fs::perms::none);
}

TEST_F(UpdaterTest, ABadDownloadOrAFailingDiskLeavesNothing) {
  const std::string sig = keys.sign(package);
  std::string flipped = package_bytes;
  flipped[100] ^= 0x40;
  fakes::Answer cut = body(package_bytes);
  // The connection breaks halfway through, so the transfer itself reports the failure and the
  // signature is not reached.
  cut.cut_after = package_bytes.size() / 2;
  fakes::Answer short_close = body(package_bytes.substr(0, package_bytes.size() - 10));
  // With this framing the end of the connection marks the end of the body, so losing the last 10
  // bytes looks like a complete answer. Only the signature check can notice it.
  short_close.framing = fakes::Framing::close;
  fakes::Answer gone;
  gone.status = 410;
  testing::SigningKeys other(scratch.path() / "other");
  struct Case {
    const char* name;
    fakes::Answer served;
    std::string sig;
    // The disk step that should fail; none for the cases where the download or the signature is at
    // fault.
    std::optional<platform::sim::fs::Point> failing;
    std::string error;
  };
  // The order follows the install: the disk cases serve a good package with a good signature, so
  // the failing step is the one thing that can stop them. The prefix shows which stage gave up.
  const Case cases[] = {
      {"flipped byte", body(flipped), sig, {}, "the package signature does not match"},
      {"cut transfer", cut, sig, {}, "the update could not be downloaded: "},
      {"short body", short_close, sig, {}, "the package signature does not match"},
      {"410", gone, sig, {}, "the update could not be downloaded: 410 Gone"},
      {"other key",
       body(package_bytes),
       other.sign(package),
       {},
       "the package was signed with another key"},
      {"open fails", body(package_bytes), sig, platform::sim::fs::Point::Open,
       "the update could not be saved: "},
      {"write fails", body(package_bytes), sig, platform::sim::fs::Point::Write,
       "the update could not be saved: "},
      {"flush fails", body(package_bytes), sig, platform::sim::fs::Point::Flush,
       "the update could not be saved: "},
      {"move fails", body(package_bytes), sig, platform::sim::fs::Point::Move,
       "the update could not be moved into place: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::fs::reset();
    // ENOSPC is the error for a full disk.
    if (c.failing) platform::sim::fs::fail_at(*c.failing, ENOSPC);
    publish("0.9.0", c.sig, c.served);
    Updater updater(options(keys.public_key()));
    auto installed = updater.install();
    // Disarmed before the assertions, so that a failing one cannot leave the fault active.
    platform::sim::fs::reset();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    // The list must be empty, without even an "updates" folder. In the "move fails" case that
    // folder and its version folder had already been created, so install has to take them away
    // again.
    EXPECT_EQ(left_in_data(), std::vector<std::string>{}) << installed.error();
  }
}

TEST_F(UpdaterTest, StopEndsADownloadUnderWayAndLeavesNothing) {
  fakes::Answer held = body(package_bytes);
  // Only the package answer is held back; the manifest is served as usual, so install gets as far
  // as the download.
  held.hold = true;
  publish("0.9.0", keys.sign(package), held);
  Updater updater(options(keys.public_key()));
  // The install blocks until its download ends, so it needs a thread of its own while this one
  // calls stop().
  auto installing = std::async(std::launch::async, [&] { return updater.install(); });
  // Without this wait, stop() could run before the download has begun and the test would not cover
  // a transfer under way.
  ASSERT_TRUE(host.wait_held(1, std::chrono::seconds(10)));
  updater.stop();
  // The server is still holding its answer here, so the install can only have ended through
  // stop(). That is why release() comes after this wait.
  ASSERT_EQ(installing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto installed = installing.get();
  host.release();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().starts_with("the update could not be downloaded: "))
      << installed.error();
  EXPECT_EQ(left_in_data(), std::vector<std::string>{});
  // Stopping is final: a later check on the same Updater fails as well.
  EXPECT_FALSE(updater.check());
}

TEST_F(UpdaterTest, InstallNeedsANewerRelease) {
  Updater updater(options(keys.public_key()));
  // The published version equals the running one, and an equal version does not count as newer.
  publish("0.8.0", keys.sign(package), body(package_bytes));
  auto installed = updater.install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "no newer release is available");
  Updater off(options(""));
  // Without a key, install gives up before it asks the host for anything.
  EXPECT_EQ(off.install().error(), "updates are not configured in this build");
}

}  // namespace
}  // namespace torvex::updater
