// The local cloud service: its state and stored bytes across restarts, the
// bounds of an upload, byte ranges, the web site's pages, and the program.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/json/text_reader.h"
#include "tests/fakes/cloud_service/byte_ranges.h"
#include "tests/fakes/cloud_service/cloud_model.h"
#include "tests/fakes/cloud_service/cloud_store.h"
#include "tests/fakes/cloud_service/tests/http_peer.h"
#include "tests/support/temp_home.h"

namespace torvex::fakes {
namespace {

namespace fs = std::filesystem;
using testing::http_call;
using testing::Reply;

// Returns a string's own text and any other value written back as JSON. That is what lets calls
// nest: field(field(body, "clip"), "id") first gets the inner object as text, then reads from it.
// Unreadable text, a non-object and a missing key all give an empty string.
std::string field(const std::string& json_text, std::string_view key) {
  auto parsed = json::parse(json_text);
  if (!parsed || parsed->kind() != json::Kind::Object) return {};
  const json::Value* v = parsed->find(key);
  if (!v) return {};
  if (v->kind() == json::Kind::String) return v->as_string();
  return json::write(*v);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The target of an address on the server ("/path?query").
std::string target_of(std::string_view url) {
  auto slash = url.find('/', url.find("://") + 3);
  return std::string(url.substr(slash));
}

// Bytes no two offsets of which repeat in a short window, so a wrong range shows.
std::string clip_bytes(std::size_t size) {
  std::string out(size, '\0');
  // 7 and 26 share no factor, so each run of 26 bytes holds every letter once, and i / 26 shifts
  // the next run by one letter. Offset 0 is 'a', offset 1 is 'h', and offset 26 is 'b' rather than
  // 'a' again.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// One start of the local service on a data folder.
struct Service {
  // The server is declared before the model because the model is built on it. A store that cannot
  // be opened throws here, which fails the test with the store's own message.
  explicit Service(const fs::path& data) : server(options()) {
    auto store = CloudStore::open(data);
    if (!store) throw std::runtime_error(store.error());
    model.emplace(server, CloudModelOptions{std::move(*store), false});
  }
  // Static, because it runs in the initializer of `server`, before the model exists. With
  // `controls` off the server answers no control path itself and keeps no request log, so tests on
  // this service cannot use requests() to see what arrived.
  static FakeOptions options() {
    FakeOptions o;
    o.controls = false;
    o.body_limit = 1 << 20;
    return o;
  }
  Reply call(std::string_view method, std::string_view target, std::string_view body = {},
             std::vector<std::string> extra = {}) {
    return http_call(server.port(), method, target, body, std::move(extra));
  }
  Reply authorized(std::string_view method, std::string_view target, const std::string& token,
                   std::string_view body = {}) {
    return call(method, target, body, {"Authorization: Bearer " + token});
  }
  FakeServer server;
  std::optional<CloudModel> model;
};

// The title holds angle brackets, an ampersand and quotes so that the share page's escaping can be
// checked against it. The doubled braces are fmt's way of writing one brace. An empty `clip_id` is
// sent as JSON null, not as an empty string.
std::string intent_body(std::string_view kind, std::size_t size, std::string_view clip_id = {}) {
  return fmt::format(
      R"({{"kind":"{}","clip_id":{},"content_type":"video/mp4","size_bytes":{},)"
      R"("duration_ms":2000,"width":8,"height":8,"fps":30,"title":"Ace <clutch> & \"win\"",)"
      R"("game":null,"created_at":null}})",
      kind, clip_id.empty() ? std::string("null") : fmt::format("\"{}\"", clip_id), size);
}

// Each test gets its own temporary home. `data` is built from `home`, so it must stay declared
// after it. The fixture only names the folder: a test that needs a file there before the service
// starts creates the folder itself.
class LocalCloudTest : public ::testing::Test {
 protected:
  test_support::ScopedTempHome home{"torvex-local-cloud", false};
  fs::path data = home.root() / "cloud";

  // Registers, uploads `bytes` as a library clip and commits it; the access
  // token, the refresh token and the clip's id.
  struct Made {
    std::string access;
    std::string refresh;
    std::string clip_id;
  };
  // Uses EXPECT throughout because the ASSERT macros cannot return from a function that has a
  // result. After a failed step the later ones still run, with empty fields, so the first failure
  // reported is the one to read.
  static Made register_and_upload(Service& s, const std::string& bytes) {
    Made m;
    Reply auth =
        s.call("POST", "/v1/auth/register", R"({"email":"ann@example.com","password":"hunter22"})");
    EXPECT_EQ(auth.status, 200) << auth.body;
    m.access = field(auth.body, "access_token");
    m.refresh = field(auth.body, "refresh_token");
    Reply intent =
        s.authorized("POST", "/v1/uploads", m.access, intent_body("library_clip", bytes.size()));
    EXPECT_EQ(intent.status, 201) << intent.body;
    // The PUT carries no bearer token: the signature in the upload address is what admits it.
    EXPECT_EQ(s.call("PUT", target_of(field(intent.body, "upload_url")), bytes).status, 200);
    Reply done = s.authorized(
        "POST", "/v1/uploads/" + field(intent.body, "upload_id") + "/complete", m.access);
    EXPECT_EQ(field(done.body, "status"), "committed") << done.body;
    // The "clip" field comes back as JSON text, from which the outer call takes the id.
    m.clip_id = field(field(done.body, "clip"), "id");
    return m;
  }
};

// Makes an account, a clip and a share with one service, then checks with a second one on the same
// folder what was carried over through the files alone.
TEST_F(LocalCloudTest, ARestartKeepsAccountsSessionsClipsSharesAndBytes) {
  const std::string bytes = clip_bytes(100'000);
  Made made;
  std::string share_token;
  {
    // The inner block ends the first service before the second opens the folder, so nothing can be
    // answered from the first one's memory.
    Service first(data);
    made = register_and_upload(first, bytes);
    Reply share = first.authorized("POST", "/v1/clips/" + made.clip_id + "/shares", made.access);
    ASSERT_EQ(share.status, 201) << share.body;
    share_token = field(share.body, "token");
  }
  // Neither the password nor a token is in the file in the clear.
  std::string saved = read_file(data / "state.json");
  EXPECT_EQ(saved.find("hunter22"), std::string::npos);
  EXPECT_EQ(saved.find(made.refresh), std::string::npos);
  EXPECT_EQ(saved.find(share_token), std::string::npos);

  Service second(data);
  EXPECT_EQ(
      second.call("POST", "/v1/auth/login", R"({"email":"ann@example.com","password":"hunter22"})")
          .status,
      200);
  // The near miss shows that the restored account still checks its password rather than letting
  // any login through.
  EXPECT_EQ(
      second.call("POST", "/v1/auth/login", R"({"email":"ann@example.com","password":"hunter23"})")
          .status,
      401);
  // The access token was the old start's; the refresh token still works.
  EXPECT_EQ(second.authorized("GET", "/v1/me", made.access).status, 401);
  Reply refreshed = second.call("POST", "/v1/auth/refresh",
                                fmt::format(R"({{"refresh_token":"{}"}})", made.refresh));
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  std::string access = field(refreshed.body, "access_token");
  Reply listed = second.authorized("GET", "/v1/me/clips", access);
  EXPECT_NE(listed.body.find(made.clip_id), std::string::npos) << listed.body;
  Reply playback = second.authorized("GET", "/v1/clips/" + made.clip_id + "/playback", access);
  ASSERT_EQ(playback.status, 200) << playback.body;
  // Fetched without a token, since the playback address carries its own signature.
  Reply file = second.call("GET", target_of(field(playback.body, "playback_url")));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("Content-Type"), "video/mp4");
  // Compared inside EXPECT_TRUE so that a mismatch prints a size rather than 100,000 bytes.
  EXPECT_TRUE(file.body == bytes) << "served " << file.body.size() << " bytes";
  Reply page = second.call("GET", "/c/" + share_token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<video"), std::string::npos);
  // The title from intent_body with each special character escaped; the raw title would mean
  // markup from a user reaches the page.
  EXPECT_NE(page.body.find("Ace &lt;clutch&gt; &amp; &quot;win&quot;"), std::string::npos)
      << page.body;
  // A share's video needs no account, only the share token in the path.
  EXPECT_TRUE(second.call("GET", "/c/" + share_token + "/video").body == bytes);
}

TEST_F(LocalCloudTest, ADamagedStateFileIsMovedAsideAndTheServiceStartsEmpty) {
  fs::create_directories(data);
  // JSON cut off in the middle of an object, as an interrupted write could leave it.
  const std::string damaged = R"({"version":1,"accounts":[{"user":)";
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the service opens it.
  std::ofstream(data / "state.json") << damaged;
  Service s(data);
  // A 401 rather than a failed request shows that the service runs and simply knows no such
  // account.
  EXPECT_EQ(s.call("POST", "/v1/auth/login", R"({"email":"ann@example.com","password":"hunter22"})")
                .status,
            401);
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(data)) {
    if (entry.path().filename().string().starts_with("state.json.damaged-"))
      aside.push_back(entry.path());
  }
  // Exactly one file set aside, and with its content unchanged, means the damaged state can still
  // be examined or recovered by hand.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside.front()), damaged);
  // The service goes on and saves a fresh state.
  EXPECT_EQ(
      s.call("POST", "/v1/auth/register", R"({"email":"ann@example.com","password":"hunter22"})")
          .status,
      200);
  EXPECT_TRUE(json::parse(read_file(data / "state.json")).has_value());
}

TEST_F(LocalCloudTest, AFolderThatCannotBeMadeIsRefusedByName) {
  // Below a plain file: refused even for root, who may write anywhere else.
  std::ofstream(home.root() / "plain") << "x";
  fs::path below = home.root() / "plain" / "cloud";
  auto store = CloudStore::open(below);
  ASSERT_FALSE(store.has_value());
  // The message must name the folder, since that is what tells the user which setting to correct.
  EXPECT_NE(store.error().find(below.string()), std::string::npos) << store.error();
}

TEST_F(LocalCloudTest, AnUploadOverItsAnnouncedSizeIsRefusedAndNothingOfItIsKept) {
  Service s(data);
  Reply auth =
      s.call("POST", "/v1/auth/register", R"({"email":"ann@example.com","password":"hunter22"})");
  std::string access = field(auth.body, "access_token");
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  const std::string ten = "0123456789";
  // Both intents announce 10 bytes. The first body declares a length of 20, so it can be refused
  // from the head alone. The second sends chunks of 0xa = 10 and 5 bytes, so the bound is only
  // crossed once the second chunk arrives.
  const std::vector<Case> cases = {
      {"announced length over the size", {}, ten + ten, 413},
      // The bound holds mid-stream when no length says so up front.
      {"chunked over the size",
       {"Transfer-Encoding: chunked"},
       "a\r\n" + ten + "\r\n5\r\n01234\r\n0\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens an upload of its own, because the completion below settles it as failed.
    Reply intent = s.authorized("POST", "/v1/uploads", access, intent_body("library_clip", 10));
    std::string url = field(intent.body, "upload_url");
    EXPECT_EQ(s.call("PUT", target_of(url), c.body, c.headers).status, c.status);
    Reply done = s.authorized(
        "POST", "/v1/uploads/" + field(intent.body, "upload_id") + "/complete", access);
    EXPECT_EQ(field(done.body, "status"), "failed") << done.body;
    // With an empty key the path checked next would be the objects folder itself and not an
    // object, so the key is checked first.
    EXPECT_EQ(field(intent.body, "key").empty(), false);
    EXPECT_FALSE(fs::exists(data / "objects" / field(intent.body, "key")));
    // Also catches a partly received file that was left behind when its upload was refused.
    EXPECT_TRUE(fs::is_empty(data / "objects" / ".incoming"));
    // A wrong signature is refused before the body.
    EXPECT_EQ(
        s.call("PUT", target_of(url.substr(0, url.find("?sig=")) + "?sig=forged"), ten).status,
        403);
  }
  // Failed uploads must not leave a clip in the library either.
  EXPECT_EQ(s.authorized("GET", "/v1/me/clips", access).body, "[]");
}

TEST_F(LocalCloudTest, StoredBytesAreServedInTheRangesAskedFor) {
  Service s(data);
  const std::string bytes = clip_bytes(1000);
  Made made = register_and_upload(s, bytes);
  std::string target = target_of(
      field(s.authorized("GET", "/v1/clips/" + made.clip_id + "/playback", made.access).body,
            "playback_url"));
  // `first` and `length` mark the slice of the uploaded bytes that the body must equal; for the
  // refused range the slice is empty.
  struct Case {
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::size_t first;
    std::size_t length;
  };
  // Of 1000 bytes the last is number 999. "990-" and "-10" therefore name the same ten bytes,
  // "500-5000" is cut to 500-999, and "1000-" starts past the end and gets 416 with the size
  // alone. Two ranges at once are answered with the whole body and status 200.
  const std::vector<Case> cases = {
      {std::nullopt, 200, std::nullopt, 0, 1000},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=500-5000", 206, "bytes 500-999/1000", 500, 500},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=0-1,5-6", 200, std::nullopt, 0, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.value_or("no range"));
    std::vector<std::string> headers;
    if (c.range) headers.push_back("Range: " + *c.range);
    Reply r = s.call("GET", target, {}, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.content_range);
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(r.body == bytes.substr(c.first, c.length)) << r.body.size() << " bytes";
  }
  // The address is signed: another key or a changed signature is refused.
  std::string forged = target;
  // Picks a character that differs from the present one whatever it is, so the address is sure to
  // change while keeping its length.
  forged.back() = forged.back() == '0' ? '1' : '0';
  EXPECT_EQ(s.call("GET", forged).status, 403);
}

// Tests the range arithmetic directly, without a server. An expected pick is the kind followed by
// offset and length, not by first and last byte.
TEST(PickRange, ReadsTheHeaderAgainstTheSize) {
  using Kind = RangePick::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangePick expected;
  };
  // With 22 bytes, "6-" leaves 22 - 6 = 16 and "-4" starts at 22 - 4 = 18. A suffix longer than
  // the file means all of it. A suffix of zero, a start at the size, and any start in an empty
  // file have no byte to give and are unsatisfiable.
  const std::vector<Case> cases = {
      {std::nullopt, 22, {Kind::whole, {0, 22}}},
      {"bytes=0-4", 22, {Kind::partial, {0, 5}}},
      {" bytes=6- ", 22, {Kind::partial, {6, 16}}},
      {"bytes=-4", 22, {Kind::partial, {18, 4}}},
      {"bytes=-100", 22, {Kind::partial, {0, 22}}},
      {"bytes=21-21", 22, {Kind::partial, {21, 1}}},
      {"bytes=22-", 22, {Kind::unsatisfiable, {}}},
      {"bytes=-0", 22, {Kind::unsatisfiable, {}}},
      {"bytes=0-", 0, {Kind::unsatisfiable, {}}},
      // Forms that cannot be read, and several ranges, give the whole body.
      {"bytes=5-2", 22, {Kind::whole, {0, 22}}},
      {"bytes=x-", 22, {Kind::whole, {0, 22}}},
      {"items=0-4", 22, {Kind::whole, {0, 22}}},
      {"bytes=0-1,4-5", 22, {Kind::whole, {0, 22}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("none")));
    EXPECT_EQ(pick_range(c.header, c.size), c.expected);
  }
}

// Walks the sign-in as a browser and then the application would: start address, form, posted name,
// callback link, and last the exchange of its ticket for a session.
TEST_F(LocalCloudTest, TheSignInPageMintsATicketForTheStartsState) {
  Service s(data);
  Reply start = s.call("GET", "/v1/auth/oauth/steam/start?state=st_abc");
  std::string page_target = target_of(field(start.body, "authorization_url"));
  EXPECT_EQ(page_target, "/sign-in/steam?state=st_abc");
  Reply form = s.call("GET", page_target);
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("Continue with Steam"), std::string::npos);
  // No name, no ticket.
  Reply empty =
      s.call("POST", "/sign-in/steam",
             "state=st_abc&name=+&email=", {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body.find("ticket="), std::string::npos);

  // The name decodes to "<b>Ann", so the check below shows whether the result page escapes what
  // was typed.
  Reply done = s.call("POST", "/sign-in/steam", "state=st_abc&name=%3Cb%3EAnn&email=",
                      {"Content-Type: application/x-www-form-urlencoded"});
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body.find("<b>Ann"), std::string::npos);
  auto at = done.body.find("torvex://auth/callback?ticket=");
  ASSERT_NE(at, std::string::npos) << done.body;
  // The link sits in a quoted attribute, so the next double quote ends it.
  std::string link = done.body.substr(at, done.body.find('"', at) - at);
  // The link is escaped for HTML, which turns its "&" into "&amp;"; the state must come back
  // exactly as the start passed it.
  EXPECT_TRUE(link.ends_with("&amp;state=st_abc")) << link;
  // Skips the seven characters of "ticket=", then cuts at the "&" that begins "&amp;state".
  std::string ticket = link.substr(link.find("ticket=") + 7);
  ticket = ticket.substr(0, ticket.find('&'));
  // A Steam identity has no e-mail: the exchange asks for one, then takes it.
  std::string exchange = fmt::format(R"({{"ticket":"{}","email":null,"device_name":"d"}})", ticket);
  Reply needs = s.call("POST", "/v1/auth/oauth/exchange", exchange);
  EXPECT_EQ(needs.status, 400);
  EXPECT_NE(needs.body.find("email is required"), std::string::npos);
  // The same ticket is sent again, so the refusal for a missing e-mail must not have used it up.
  Reply signed_in = s.call(
      "POST", "/v1/auth/oauth/exchange",
      fmt::format(R"({{"ticket":"{}","email":"ann@example.com","device_name":"d"}})", ticket));
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  // Once a session was given for it, the ticket is spent.
  EXPECT_EQ(s.call("POST", "/v1/auth/oauth/exchange", exchange).status, 401);
}

TEST_F(LocalCloudTest, TheTestControlsAndUnknownSharesAreNotServed) {
  Service s(data);
  struct Case {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "/__fake/cloud/account", R"({"email":"x@y.z","password":"p"})"},
      {"POST", "/__fake/cloud/ticket", R"({"provider":"discord"})"},
      {"POST", "/__fake/script", R"({"method":"GET","path":"/v1/me","answers":[{"status":200}]})"},
      {"GET", "/__fake/log", ""},
      {"GET", "/__fake/cloud/objects", ""},
      {"GET", "/c/sh_unknown", ""},
      {"GET", "/c/sh_unknown/video", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(s.call(c.method, c.target, c.body).status, 404);
  }
  EXPECT_EQ(s.call("POST", "/v1/auth/login", R"({"email":"x@y.z","password":"p"})").status, 401);
  EXPECT_EQ(s.call("GET", "/v1/me").status, 401);
}

// The program: the port file once it listens, another port when the one
// asked for is taken, a clean end on SIGTERM, and a clear refusal of a data
// folder it cannot make.
class LocalCloudProgram : public LocalCloudTest {
 protected:
  struct Run {
    pid_t pid = -1;
    int output = -1;  // the program's stderr
  };
  // Everything the child needs is built before the fork, because after it the child may only make
  // plain system calls: the test process has other threads, and one of them could have held the
  // allocator's lock. The caller must close `output` and collect `pid` with wait_exit.
  Run start(const std::vector<std::string>& args) {
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy made on descriptor 2 does
    // not inherit the flag. With the parent's write end closed too, the read ends when the program
    // does.
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    std::string program = std::string(TORVEX_BINARY_DIR) + "/app/torvex-local-cloud";
    std::vector<char*> argv{program.data()};
    // execv takes pointers to writable text, so the arguments are copied and the copies must
    // outlive the call.
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(pipe_fds[1], 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    return {pid, pipe_fds[0]};
  }
  // Reads the program's stderr up to `marker` (or its end).
  static std::string read_until(int fd, std::string_view marker) {
    std::string out;
    char buffer[4096];
    // Searches all the text so far, so a marker split between two reads is still found.
    while (out.find(marker) == std::string::npos) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // A program killed by a signal gives -1, which keeps dying of SIGTERM apart from handling it and
  // returning 0.
  static int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(LocalCloudProgram, WritesItsPortFileAndEndsCleanlyOnSigterm) {
  // A port already taken: the program takes another.
  FakeServer taken;
  fs::path port_file = home.root() / "cloud.port";
  Run run = start({"--data", data.string(), "--port-file", port_file.string(), "--port",
                   std::to_string(taken.port())});
  // Waiting for this line first is what makes it right to read the port file next.
  std::string said = read_until(run.output, "listening on");
  ASSERT_NE(said.find("listening on"), std::string::npos) << said;
  std::uint16_t port = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));
  EXPECT_NE(port, taken.port());
  EXPECT_EQ(http_call(port, "POST", "/v1/auth/register",
                      R"({"email":"ann@example.com","password":"hunter22"})")
                .status,
            200);
  ::kill(run.pid, SIGTERM);
  EXPECT_EQ(wait_exit(run.pid), 0);
  ::close(run.output);
  // The file goes away with the program, so a later reader does not find the port of a service
  // that has ended.
  EXPECT_FALSE(fs::exists(port_file));
  EXPECT_NE(read_file(data / "state.json").find("ann@example.com"), std::string::npos);
}

TEST_F(LocalCloudProgram, RefusesADataFolderItCannotMakeBeforeListening) {
  std::ofstream(home.root() / "plain") << "x";
  fs::path below = home.root() / "plain" / "cloud";
  fs::path port_file = home.root() / "cloud.port";
  Run run = start({"--data", below.string(), "--port-file", port_file.string()});
  // The program is expected to end by itself, so the read stops at the end of its stderr if no
  // blank line comes first.
  std::string said = read_until(run.output, "\n\n");
  EXPECT_NE(wait_exit(run.pid), 0);
  ::close(run.output);
  EXPECT_NE(said.find(below.string()), std::string::npos) << said;
  // No port file may appear for a start that failed, since others take the file as the sign that
  // the service listens.
  EXPECT_FALSE(fs::exists(port_file));
}

}  // namespace
}  // namespace torvex::fakes
