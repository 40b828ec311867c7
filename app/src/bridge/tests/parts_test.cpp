/*
 * Checks the bridge's building blocks without starting a server: ranges, request targets, tokens,
 * the bridge file, the asset scope, the embedded interface and the content security policy. Pure
 * functions are compared with tables or literal strings, while tests that touch the disk share a
 * fixture giving each its own folder. One test goes further and builds the program's context, for
 * which it redirects the home variables of the whole process for a while.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "app/src/app/context.h"
#include "app/src/bridge/asset_scope.h"
#include "app/src/bridge/bridge_file.h"
#include "app/src/bridge/csp.h"
#include "app/src/bridge/embedded.h"
#include "app/src/bridge/http_range.h"
#include "app/src/bridge/request_target.h"
#include "app/src/bridge/token.h"
#include "app/src/commands/storage/registry.h"
#include "tests/support/regex.h"

namespace torvex::bridge {
namespace {

namespace fs = std::filesystem;

// Range ends are inclusive. Unsatisfiable is a well-formed range that selects no byte; None is a
// header that is malformed, uses another unit or lists several ranges.
TEST(HttpRange, ResolvesAgainstTheFileSize) {
  struct Case {
    std::string header;
    std::uint64_t size;
    RangeKind kind;
    ByteRange range;
  };
  // With 1000 bytes, "bytes=-100" means the last hundred, 1000 - 100 = 900 to 999. A suffix of
  // 5000 is cut to start at 0, and an end of 5000 is cut to 999. A start of 1000 is already one
  // past the last byte.
  const Case cases[] = {
      {"bytes=0-99", 1000, RangeKind::Satisfiable, {0, 99}},
      {"bytes=900-", 1000, RangeKind::Satisfiable, {900, 999}},
      {"bytes=-100", 1000, RangeKind::Satisfiable, {900, 999}},
      {"bytes=-5000", 1000, RangeKind::Satisfiable, {0, 999}},
      {"bytes=990-5000", 1000, RangeKind::Satisfiable, {990, 999}},
      {"bytes=1000-", 1000, RangeKind::Unsatisfiable, {}},
      {"bytes=-0", 1000, RangeKind::Unsatisfiable, {}},
      {"bytes=0-", 0, RangeKind::Unsatisfiable, {}},
      {"bytes=5-2", 1000, RangeKind::None, {}},
      {"bytes=0-1,5-6", 1000, RangeKind::None, {}},
      {"items=0-1", 1000, RangeKind::None, {}},
      {"bytes=a-b", 1000, RangeKind::None, {}},
      {"", 1000, RangeKind::None, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_range(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    // The other kinds carry no meaningful range, so it is compared only here.
    if (c.kind == RangeKind::Satisfiable) {
      EXPECT_EQ(r.range, c.range) << c.header;
    }
  }
}

TEST(RequestTarget, ReadsDecodedQueryParameters) {
  auto t = split_target("/asset?path=%2Ftmp%2Fa%20b.mp4&token=abc");
  EXPECT_EQ(t.path, "/asset");
  EXPECT_EQ(query_param(t.query, "path"), "/tmp/a b.mp4");
  EXPECT_EQ(query_param(t.query, "token"), "abc");
  EXPECT_EQ(query_param(t.query, "missing"), std::nullopt);
  // Decoding is lenient: the plus becomes a space, while "%zz" and the lone "%" at the end stay as
  // written.
  EXPECT_EQ(query_param("p=a+b%zz%", "p"), "a b%zz%");
  // Names must match whole: "tokenx" begins with "token" but must not answer for it.
  EXPECT_EQ(query_param("tokenx=1&token=2", "token"), "2");
  EXPECT_EQ(split_target("/plain").query, "");
}

TEST(Token, IsSixtyFourFreshHexDigits) {
  auto a = generate_token();
  auto b = generate_token();
  // Generation can fail, and both results are dereferenced below.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(::torvex::test_support::regex_match(*a, std::string("[0-9a-f]{64}")));
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(token_matches(*a, *a));
  EXPECT_FALSE(token_matches(*a, *b));
  // A correct prefix of 63 digits is refused, so the comparison must take the length into account.
  EXPECT_FALSE(token_matches(*a, a->substr(0, 63)));
  EXPECT_FALSE(token_matches("", ""));
}

// Gives each test an empty folder named after the process id and the test, so parallel runs do not
// collide. Clearing it first removes what an ended run with the same id left behind.
class TempDir : public ::testing::Test {
 protected:
  TempDir() {
    root = fs::temp_directory_path() /
           ("torvex-bridge-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~TempDir() override { fs::remove_all(root); }

  // Creates missing parent folders. The temporary stream closes at the end of the statement, so
  // the whole text is on disk on return; a failure is not reported.
  static void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path root;
};

using BridgeFileTest = TempDir;

TEST_F(BridgeFileTest, WritesPrivateFileReplacingAStaleOneAndRemovesIt) {
  auto dir = root / "local" / "app";
  // The old file differs in content and is readable by others, so the write has to replace both
  // the text and the mode.
  write(dir / "bridge.json", R"({"url":"http://127.0.0.1:1/","token":"old","pid":1})");
  ::chmod((dir / "bridge.json").c_str(), 0644);
  {
    // The inner scope ends the BridgeFile's life, and its destructor removes the file; the check
    // after the block relies on that.
    BridgeFile file;
    ASSERT_TRUE(file.write(dir, 4321, "ab12"));
    struct stat st{};
    ASSERT_EQ(::stat((dir / "bridge.json").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(dir / "bridge.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, bridge_file_text(4321, "ab12", ::getpid()));
    // The literal pins the format itself; comparing only with bridge_file_text would let a change
    // there pass unnoticed.
    EXPECT_EQ(text, "{\"url\":\"http://127.0.0.1:4321/\",\"token\":\"ab12\",\"pid\":" +
                        std::to_string(::getpid()) + "}");
    // Only the file itself remains: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
  EXPECT_FALSE(fs::exists(dir / "bridge.json"));
}

TEST_F(BridgeFileTest, UnwritableFolderIsAnError) {
  // A regular file in the folder's place makes the write fail even for root, whom permission bits
  // would not stop.
  write(root / "blocker", "a file where the folder should be");
  BridgeFile file;
  auto r = file.write(root / "blocker", 1, "t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("bridge.json"), std::string::npos);
}

using AssetScopeTest = TempDir;

// Verdicts depend on where a path really leads, not on how it is spelled. Missing is for a path
// inside a root that is absent or a directory; Outside covers the rest, including a root itself.
TEST_F(AssetScopeTest, AllowsOnlyRealFilesInsideARoot) {
  auto clips = root / "data" / "Torvexd" / "clips";
  auto preview = root / "data" / "Torvexd" / "cloud-preview";
  write(clips / "a.mp4", "clip");
  write(clips / "imports" / "b.mp4", "import");
  write(preview / "p.mp4", "preview");
  write(root / "secret.txt", "secret");
  // The name begins with "clips", so a plain string prefix test would wrongly admit this sibling
  // folder.
  fs::create_directories(root / "data" / "Torvexd" / "clips-other");
  write(root / "data" / "Torvexd" / "clips-other" / "x.mp4", "sibling");
  // The links lead both ways: link-out.mp4 sits in a root but leaves it, link-in.mp4 crosses from
  // one root to another and stays allowed, and dir-out makes a folder above the roots reachable
  // through a path that looks inside.
  fs::create_symlink(root / "secret.txt", clips / "link-out.mp4");
  fs::create_symlink(clips / "a.mp4", preview / "link-in.mp4");
  fs::create_directory_symlink(root, clips / "dir-out");

  AssetScope scope;
  scope.add_root(clips);
  scope.add_root(preview);

  struct Case {
    fs::path path;
    AssetVerdict verdict;
  };
  // The three ".." steps climb from clips through Torvexd and data to the test folder, where
  // secret.txt really exists, so the refusal is not just a missing file.
  const Case cases[] = {
      {clips / "a.mp4", AssetVerdict::Allowed},
      {clips / "imports" / "b.mp4", AssetVerdict::Allowed},
      {preview / "p.mp4", AssetVerdict::Allowed},
      {preview / "link-in.mp4", AssetVerdict::Allowed},
      {clips / "imports" / ".." / "a.mp4", AssetVerdict::Allowed},
      {clips / "missing.mp4", AssetVerdict::Missing},
      {clips / "imports", AssetVerdict::Missing},
      {clips, AssetVerdict::Outside},
      {clips / ".." / ".." / ".." / "secret.txt", AssetVerdict::Outside},
      {clips / "link-out.mp4", AssetVerdict::Outside},
      {clips / "dir-out" / "secret.txt", AssetVerdict::Outside},
      {root / "data" / "Torvexd" / "clips-other" / "x.mp4", AssetVerdict::Outside},
      {"/etc/passwd", AssetVerdict::Outside},
      {"relative/a.mp4", AssetVerdict::Outside},
  };
  for (const auto& c : cases) {
    fs::path resolved;
    EXPECT_EQ(scope.check(c.path, &resolved), c.verdict) << c.path;
  }
  fs::path resolved;
  ASSERT_EQ(scope.check(preview / "link-in.mp4", &resolved), AssetVerdict::Allowed);
  // The caller receives the link's target, the file that was judged. The expected path is made
  // canonical too, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(resolved, fs::canonical(clips / "a.mp4"));
}

// The root does not exist when it is added, so it must be accepted then and still match once the
// folder appears.
TEST_F(AssetScopeTest, RootCreatedLaterCounts) {
  AssetScope scope;
  scope.add_root(root / "later");
  write(root / "later" / "a.mp4", "x");
  EXPECT_EQ(scope.check(root / "later" / "a.mp4", nullptr), AssetVerdict::Allowed);
}

// The storage locations come and go at run time: the program's scope reads
// them from the registry file for every request.
TEST_F(AssetScopeTest, FollowsTheRegisteredStorageLocations) {
  // The variables go back as they were, however the test ends.
  struct SavedEnv {
    // Values are copied because setenv may invalidate what getenv returned. An empty optional
    // marks a variable that was unset, which differs from one set to nothing.
    std::vector<std::pair<const char*, std::optional<std::string>>> saved;
    SavedEnv() {
      for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
        const char* v = std::getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      }
    }
    // Restoring in a destructor matters because a failed ASSERT returns from the test early.
    ~SavedEnv() {
      for (const auto& [name, old] : saved) {
        if (old) {
          ::setenv(name, old->c_str(), 1);
        } else {
          ::unsetenv(name);
        }
      }
    }
  } saved_env;
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home" / ".local" / "share").c_str(), 1);
  // Built only after the variables point into the test folder, so the context does not pick up the
  // real home.
  auto context = app::build_app_context();
  ASSERT_TRUE(context) << context.error();
  const auto& scope = *context->asset_scope;
  auto drive = root / "drive" / "Clips";
  write(drive / "moved.mp4", "clip");
  write(root / "home" / "Videos" / "v.mp4", "video");
  write(root / "elsewhere" / "e.mp4", "not a location");
  // The file exists, so this refusal is due to its location alone. The Videos folder under home
  // needs no registration.
  EXPECT_EQ(scope.check(drive / "moved.mp4", nullptr), AssetVerdict::Outside);
  EXPECT_EQ(scope.check(root / "home" / "Videos" / "v.mp4", nullptr), AssetVerdict::Allowed);

  records::StorageRegistry registry;
  registry.locations.push_back({"loc-1", drive.string(), "Clips"});
  // Saving the registry is the only step between the two verdicts on moved.mp4; the scope object
  // itself is not told.
  ASSERT_TRUE(commands::storage::save_storage_registry(registry));
  EXPECT_EQ(scope.check(drive / "moved.mp4", nullptr), AssetVerdict::Allowed);
  // Two steps up from drive/Clips reach the test folder, so this names elsewhere/e.mp4, which no
  // location covers.
  EXPECT_EQ(scope.check(drive / ".." / ".." / "elsewhere" / "e.mp4", nullptr),
            AssetVerdict::Outside);
  // Only root can give a file to another user, so other runs skip this part.
  if (::geteuid() == 0) {
    // Another user's file inside a location is not served.
    write(drive / "theirs.mp4", "clip");
    ASSERT_EQ(::chown((drive / "theirs.mp4").c_str(), 64917, 64917), 0);
    EXPECT_EQ(scope.check(drive / "theirs.mp4", nullptr), AssetVerdict::Outside);
  }

  registry.locations.clear();
  ASSERT_TRUE(commands::storage::save_storage_registry(registry));
  // The file is still there, yet the answer is Outside rather than Missing: the same scope has
  // dropped the location.
  EXPECT_EQ(scope.check(drive / "moved.mp4", nullptr), AssetVerdict::Outside);
}

TEST(Embedded, HoldsTheInterfaceSortedAndIntact) {
  auto files = embedded_files();
  ASSERT_FALSE(files.empty());
  // Strictly less also rules out two entries with one path.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  const auto* index = find_embedded("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  auto text = decompress(*index);
  ASSERT_TRUE(text);
  // The recorded size is that of the text after decompression, not of the stored stream.
  EXPECT_EQ(text->size(), index->size);
  EXPECT_NE(text->find("/__shell.js"), std::string::npos);
  // Lookup needs the exact path; a name one letter short finds nothing.
  EXPECT_EQ(find_embedded("/index.htm"), nullptr);
  EXPECT_EQ(find_embedded(""), nullptr);

  // A damaged stream is refused, not served.
  EmbeddedFile damaged = *index;
  std::vector<std::uint8_t> bytes(index->brotli.begin(), index->brotli.end());
  // The first half is still a valid beginning of a stream, so decompress has to notice that the
  // end is absent.
  bytes.resize(bytes.size() / 2);
  damaged.brotli = bytes;
  EXPECT_FALSE(decompress(damaged));
}

TEST(Csp, AllowsOnlyTheBridgeOriginAndTheService) {
  auto csp = content_security_policy("http://127.0.0.1:5555", "https://api.example",
                                     "https://web.example");
  // The bridge's address appears under both the http and ws schemes because the events socket
  // needs its own. The closing semicolon is part of the match, so an extra source at the end would
  // fail the test.
  EXPECT_NE(csp.find("connect-src 'self' http://127.0.0.1:5555 ws://127.0.0.1:5555 "
                     "https://api.example https://web.example;"),
            std::string::npos);
  EXPECT_NE(csp.find("script-src 'self';"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
  // A wildcard port would let the page reach every server on this machine.
  EXPECT_EQ(csp.find("127.0.0.1:*"), std::string::npos);
  EXPECT_EQ(csp.find("localhost"), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
  EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
}

TEST(Csp, AddsTheCrashReportOriginToConnectOnly) {
  auto csp = content_security_policy("http://127.0.0.1:5555", "https://api.example",
                                     "https://web.example", "http://127.0.0.1:9911");
  // The optional fourth origin goes last in the list, after the two service origins.
  EXPECT_NE(csp.find("connect-src 'self' http://127.0.0.1:5555 ws://127.0.0.1:5555 "
                     "https://api.example https://web.example http://127.0.0.1:9911;"),
            std::string::npos);
  // Only connect-src names it.
  EXPECT_EQ(csp.find("9911"), csp.rfind("9911"));
}

}  // namespace
}  // namespace torvex::bridge
