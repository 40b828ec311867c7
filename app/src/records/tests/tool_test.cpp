// Runs the built torvex-records program over stdin and checks what it prints.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

// The exit code stays -1 when the program could not be started or did not exit normally, so it
// cannot be mistaken for a real exit code.
struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads until end of file or an error and then closes `fd`, so the caller must not use it again.
// End of file arrives only when every write end of the pipe is closed, which is why run() closes
// its own copies first.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return s;
}

// Gives each test a fresh temporary home and a way to run the tool with nothing but the variables
// in env_.
class RecordsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
    // real folder name afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvex-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    // The tool reads no folders, but a child never gets the real home.
    env_ = {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "run").string()};
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // Starts the tool with `args` after the program name, feeds it `input`, and returns its exit
  // code with everything it printed.
  Outcome run(const std::vector<std::string>& args, const std::string& input) {
    const std::string tool = std::string(TORVEX_BINARY_DIR) + "/tools/torvex-records";
    // The pointers borrow from `tool`, `args` and env_, which all outlive the spawn call. Both
    // arrays must end in a null pointer.
    std::vector<char*> argv{const_cast<char*>(tool.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends. Otherwise it would
    // hold the write end of its own stdin and never see end of file. The copies made by dup2 below
    // do not carry the flag, so descriptors 0, 1 and 2 stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return {};
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself. On failure the parent's three ends still have
    // to be closed here, since read_all will not run.
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      ADD_FAILURE() << "cannot start " << tool;
      return {};
    }
    // Inputs and outputs are a few bytes: no pipe fills up.
    if (!input.empty()) {
      // The close that follows is what tells the tool its input has ended, so it is needed for
      // empty input too.
      EXPECT_EQ(::write(in[1], input.data(), input.size()), ssize_t(input.size()));
    }
    ::close(in[1]);
    Outcome o;
    // Output is read before waiting, so the child is never left blocked on a pipe while the parent
    // waits for it to exit.
    o.out = read_all(out[0]);
    o.err = read_all(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
  }

  std::filesystem::path home_;
  std::vector<std::string> env_;
};

TEST_F(RecordsTool, ReadsAndWritesTheSharedEncodings) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    // 0 for success; 1 when the input, a number or a request for defaults fails; 2 for an unknown
    // type or a wrong command line.
    int exit_code;
    std::string out;
    std::string err;  // prefix of stderr
  };
  // Columns count bytes from 1, so a bad variant in the 8-byte text "Queued" is reported at its
  // closing quote, column 8. Day 366 is refused for 2025, which has 365 days. The number rows pin
  // where exponents begin: 1e-6 is written as 0.000001 but 1e-7 keeps its exponent, and 1e12 is
  // written out while 1e13 is not. With `inf 12abc` nothing reaches stdout, although the first
  // argument is valid.
  const Case cases[] = {
      {{"read", "CloudSyncJobState"},
       "\"Queued\"\n",
       1,
       "",
       "unknown variant `Queued`, expected one of `queued`, `uploading`, `failed` at line 1 "
       "column 8\n"},
      {{"read", "CloudSyncJobState"}, "{\"failed\":null}", 0, "\"failed\"\n", ""},
      {{"read", "CloudSyncJobState", "--value"}, " { \"failed\" : null }\n", 0, "\"failed\"\n", ""},
      {{"read", "ClipVisibility"},
       "\"public\"",
       1,
       "",
       "unknown variant `public`, expected `private` or `shared` at line 1 column 8\n"},
      {{"read", "ClipVisibility", "--value"},
       "5",
       1,
       "",
       "invalid type: integer `5`, expected string or map\n"},
      {{"read", "ClipVisibility", "--value"},
       "{\"a\":null,\"b\":null}",
       1,
       "",
       "invalid value: map, expected map with a single key\n"},
      {{"read", "ClipVisibility"}, "5", 1, "", "expected value at line 1 column 1\n"},
      // --value reports a syntax failure of the text itself with its position.
      {{"read", "ClipVisibility", "--value"}, "[1,", 1, "", "EOF while parsing a value at line 1"},
      {{"read", "TimeTuple"}, "[2025,1,0,0,0,0,5,-30,0]", 0, "[2025,1,0,0,0,0,5,30,0]\n", ""},
      {{"read", "TimeTuple"},
       "[\n2025,\n366,0,0,0,0,0,0,0]",
       1,
       "",
       "invalid ordinal, expected an in-range value at line 3 column "},
      {{"read", "TimeTuple", "--pretty"},
       "[2025,1,0,0,0,0,0,0,0]",
       0,
       "[\n  2025,\n  1,\n  0,\n  0,\n  0,\n  0,\n  0,\n  0,\n  0\n]\n",
       ""},
      {{"read", "Uuid"},
       "\"{67E55044-10B1-426F-9247-BB680E5FE0C8}\"",
       0,
       "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n",
       ""},
      {{"read", "Uuid", "--value"},
       "5",
       1,
       "",
       "invalid type: integer `5`, expected a formatted UUID string\n"},
      {{"write-f32", "-60", "1e-7", "1e-6", "0.1", "1e12", "1e13", "1.5e13", "3.4028235e38", "-0",
        "nan", "-inf"},
       "",
       0,
       "-60.0 1e-7 0.000001 0.1 1000000000000.0 1e13 1.5e13 3.4028235e38 -0.0 null null\n",
       ""},
      {{"write-f32", "inf", "12abc"}, "", 1, "", "not an f32: 12abc\n"},
      {{"defaults", "TimeTuple"}, "", 1, "", "no defaults for TimeTuple\n"},
      {{"read", "NoSuchType"}, "1", 2, "", "unknown record type: NoSuchType\n"},
      {{"read", "TimeTuple", "--bogus"}, "", 2, "", "usage: "},
      {{}, "", 2, "", "usage: "},
  };
  for (const auto& c : cases) {
    // Joins the arguments so that a failure names its row; stderr is added where it helps to
    // explain the result.
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    const Outcome o = run(c.args, c.input);
    EXPECT_EQ(o.exit_code, c.exit_code) << label << "| " << o.err;
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_TRUE(o.err.starts_with(c.err)) << label << "| " << o.err;
    // An empty prefix matches any text, so rows that expect silence need this exact check.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << label;
    }
  }
}

TEST_F(RecordsTool, ListsTheRegisteredTypesSorted) {
  const Outcome o = run({"list"}, "");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::vector<std::string> names;
  std::string::size_type start = 0;
  // Takes one name per newline: "A\nB\n" gives A and B, and the search after the last newline ends
  // the loop.
  for (auto nl = o.out.find('\n'); nl != std::string::npos; nl = o.out.find('\n', start)) {
    names.push_back(o.out.substr(start, nl - start));
    start = nl + 1;
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Looks for a few names instead of comparing the full list, so registering another type does not
  // break the test.
  for (const char* n : {"CloudSyncJobState", "ClipVisibility", "TimeTuple", "Uuid"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  }
}

}  // namespace
