// One process per user: the second start's arguments reach the first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance/single_instance.h"

namespace torvex::platform::single_instance {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder tree of its own and points both environment variables that
// runtime_folder may use into it, so a test never meets the lock of a real running program or of
// another test.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the path unique: process 4711 running RoundTrip would
    // get "si-4711-RoundTrip", so test processes running side by side do not share a lock.
    root_ = fs::temp_directory_path() /
            fs::path("si-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that crashed under the same process id may have left its files here; they go
    // before the folders are made anew.
    fs::remove_all(root_);
    fs::create_directories(root_ / "run");
    fs::create_directories(root_ / "tmp");
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

// Collects what the listen callback delivers. The callback runs on the Primary's thread, so the
// mutex guards the list and the condition variable wakes the test.
struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondStart> starts;

  void push(SecondStart s) {
    std::lock_guard lock(m);
    starts.push_back(std::move(s));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a start pushed before this call still counts;
    // false means ten seconds passed without `n` starts.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return starts.size() >= n; });
  }
};

TEST_F(SingleInstanceTest, SecondStartForwardsArgumentsAndWorkingDirectory) {
  auto first = acquire("app.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  Inbox inbox;
  first->primary->listen([&](SecondStart s) { inbox.push(std::move(s)); });

  // An accented letter, an empty last argument and a blank in the folder: framing that split on
  // blanks or dropped empty words would fail here.
  const SecondStart second{{"prog", "torvex://auth/callback?ticket=é", ""}, "/home/x y"};
  auto forwarded = acquire("app.test", second);
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_FALSE(forwarded->primary);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts[0].args, second.args);
  EXPECT_EQ(inbox.starts[0].working_dir, second.working_dir);

  // Another application id is independent.
  auto other = acquire("app.other", {{"prog"}, "/"});
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->primary);

  // Once the first process is gone, the next start is the first again.
  first->primary.reset();
  auto again = acquire("app.test", {{"prog"}, "/"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->primary);
}

// A start the running process cannot take is refused with a text, never
// left to run as a second instance; the running one hears nothing of it.
TEST_F(SingleInstanceTest, AStartTooLargeToHandOverIsRefused) {
  auto first = acquire("app.test", {{"prog"}, "/"});
  ASSERT_TRUE(first && first->primary);
  Inbox inbox;
  first->primary->listen([&](SecondStart s) { inbox.push(std::move(s)); });
  struct Case {
    std::string name;
    SecondStart start;
    std::string text;
  };
  // 4,097 is one above the count that passes further down. The second case has 1,048,576 bytes in
  // one argument alone, so "prog" and the folder push the message past 1 MiB.
  const std::vector<Case> cases = {
      {"4,097 arguments", {std::vector<std::string>(4097, "a"), "/"}, "too many arguments"},
      {"a message over 1 MiB", {{"prog", std::string(1 << 20, 'x')}, "/"}, "too large"},
  };
  for (const auto& c : cases) {
    auto second = acquire("app.test", c.start);
    // A refusal is a successful result with a null primary and a text, not an error of acquire.
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_FALSE(second->primary) << c.name;
    ASSERT_TRUE(second->refused) << c.name;
    EXPECT_NE(second->refused->find(c.text), std::string::npos) << *second->refused;
  }
  // At the limits it is still handed over.
  auto at_limit = acquire("app.test", {std::vector<std::string>(4096, "a"), "/"});
  ASSERT_TRUE(at_limit);
  EXPECT_FALSE(at_limit->refused) << *at_limit->refused;
  ASSERT_TRUE(inbox.wait_for(1));
  // One entry, the one at the limit, also proves that the two refused starts left nothing in the
  // inbox.
  EXPECT_EQ(inbox.starts.size(), 1u);
  EXPECT_EQ(inbox.starts[0].args.size(), 4096u);
}

TEST_F(SingleInstanceTest, StaleSocketOfAKilledRunIsReplaced) {
  // A plain file stands where the socket belongs and nobody holds the lock, so acquire has to
  // clear the path before it can bind.
  std::ofstream(root_ / "run" / "app.test.sock") << "left over";
  auto first = acquire("app.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);
  Inbox inbox;
  first->primary->listen([&](SecondStart s) { inbox.push(std::move(s)); });
  ASSERT_TRUE(acquire("app.test", {{"prog", "b"}, "/"}));
  ASSERT_TRUE(inbox.wait_for(1));
  struct stat st{};
  ASSERT_EQ(::stat((root_ / "run" / "app.test.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(SingleInstanceTest, WithoutRuntimeFolderAPrivateTempFolderIsUsed) {
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = runtime_folder();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->parent_path(), root_ / "tmp");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A folder others may write to could hold a planted socket: refused.
  ::chmod(dir->c_str(), 0777);
  // The folder exists by now, so this call must check the mode it finds rather than trust its
  // earlier creation.
  auto refused = runtime_folder();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not a private folder"), std::string::npos);
  EXPECT_FALSE(acquire("app.test", {{"prog"}, "/"}));
}

TEST(SecondStartMessage, RoundTripAndMalformedInput) {
  // The explicit length 3 keeps the NUL inside the argument; built from the bare literal the
  // string would end after "b".
  const SecondStart start{{"a", "", std::string("b\0c", 3)}, "/w"};
  auto back = decode(encode(start));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->working_dir, start.working_dir);
  const std::string bytes = encode(start);
  // Nothing at all, one byte short, one byte too many, and four 0xff bytes. The third case means
  // decode must use up its input exactly.
  for (const std::string& bad : {std::string(), bytes.substr(0, bytes.size() - 1), bytes + "x",
                                 std::string("\xff\xff\xff\xff", 4)}) {
    EXPECT_FALSE(decode(bad));
  }
}

}  // namespace
}  // namespace torvex::platform::single_instance
