/*
 * Drives a real bridge over loopback HTTP, raw TCP and websockets and checks what comes back on
 * the wire. The fixture starts a bridge with a token, a manual clock, one asset root and handlers
 * that mostly echo their input; a test then sends requests and compares status, headers and body.
 * Commands leave a record in a list shared with the handler's threads, so both sides take the
 * mutex. Requests broken at the protocol level are written to a socket by hand, and such tests end
 * with an ordinary request to show that the server still answers. Teardown stops the bridge first,
 * then the runtime, and then deletes the files.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/src/bridge/asset_file_body.h"
#include "app/src/bridge/bridge.h"
#include "app/src/bridge/embedded.h"
#include "app/src/bridge/tests/http_client.h"
#include "core/src/json/writer.h"

namespace torvex::bridge {
namespace {

namespace fs = std::filesystem;
using testing::http;
using testing::HttpRequest;

using testing::kToken;

// What the command handler saw of one request.
struct Seen {
  std::string name;
  bool raw = false;
  // Holds the bytes as received for a raw request; otherwise the parsed JSON written out again, so
  // spacing and key order may differ from what the client sent.
  std::string body;
  dispatch::Headers headers;
};

// googletest builds a new fixture object for each test, so a test gets its own bridge, port and
// asset directory, and an empty list of seen commands.
class BridgeServerTest : public ::testing::Test {
 protected:
  BridgeServerTest() {
    // The process id keeps test processes running at the same time out of each other's files.
    // Within one process the name repeats, which is why the directory is wiped before it is
    // filled.
    dir = fs::temp_directory_path() / ("torvex-bridge-server-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "clips");
    {
      std::ofstream out(dir / "clips" / "clip.mp4", std::ios::binary);
      // The byte at offset i is i % 251, so offset 990 holds 237. As 251 is prime, the pattern
      // does not line up with power-of-two sizes, and a range served from the wrong offset differs
      // from the expected bytes.
      for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i % 251));
    }
    // Lies next to the asset root, not under it, so that a path climbing out of the root with ".."
    // leads to a file that really exists.
    std::ofstream(dir / "outside.txt") << "private";
    auto scope = std::make_shared<AssetScope>();
    scope->add_root(dir / "clips");
    BridgeOptions options;
    options.token = std::string(kToken);
    options.scope = scope;
    options.clock = clock;
    // Puts the origin it is handed into the policy, which lets a test read from the response
    // header which origin the bridge passed in.
    options.csp = [](std::string_view origin) { return fmt::format("default-src {}", origin); };
    options.on_command = [this](dispatch::Request r) { on_command(std::move(r)); };
    auto started = Bridge::start(runtime, std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error());
    bridge = std::move(*started);
    port = bridge->port();
    // Writes the parsed arguments back, so the answer shows what the service was given: an empty
    // request body comes back as "{}".
    bridge->add_service("echo", [](const json::Value& args, dispatch::Reply reply) {
      reply.resolve(json::write(args));
    });
    // Answers from another thread, as the window services do from the main one.
    bridge->add_service("fail", [this](const json::Value&, dispatch::Reply reply) {
      runtime.spawn([reply] { reply.reject("it failed"); });
    });
    bridge->add_service("throws", [](const json::Value&, dispatch::Reply) -> void {
      throw std::runtime_error("boom");
    });
  }
  ~BridgeServerTest() override {
    // The bridge stops while the mutex and the list of seen commands still exist, since its
    // command handler uses both. They are declared after the bridge and would otherwise be
    // destroyed before it.
    bridge->stop();
    runtime.stop();
    fs::remove_all(dir);
  }

  // Records the request first and answers afterwards. A client that has its response can therefore
  // rely on the record being in the list already. The name picks the answer: "fail" rejects,
  // "later" resolves from the runtime, and other names echo the body at once.
  void on_command(dispatch::Request r) {
    Seen seen{r.name, r.is_raw(), {}, r.headers};
    if (r.raw()) {
      seen.body.assign(r.raw()->begin(), r.raw()->end());
    } else {
      seen.body = json::write(*r.json());
    }
    {
      // The inner scope releases the lock before the reply is made, so answering never happens
      // with the mutex held.
      std::lock_guard lock(mutex);
      // The local variable hides the member of the same name, hence the explicit this.
      this->seen.push_back(seen);
    }
    if (r.name == "fail") {
      // The two escaped bytes are one non-ASCII character in UTF-8; the payload test checks that
      // they arrive unchanged.
      r.reply.reject("it failed: \xC3\xA9");
    } else if (r.name == "later") {
      // Answered from another thread, as async commands are.
      auto reply = r.reply;
      // The task may run after this function has returned, so it owns copies of the reply and the
      // body and refers to nothing in the request.
      runtime.spawn([reply, body = seen.body] { reply.resolve(body); });
    } else {
      r.reply.resolve(seen.body);
    }
  }

  // The path goes in as it stands: it must begin with a slash and already be percent-encoded.
  std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port, path);
  }
  std::string auth() const { return fmt::format("Authorization: Bearer {}", kToken); }

  fs::path dir;
  // Time moves only when a test advances it, so the expiry of launch codes can be checked to the
  // millisecond without waiting.
  std::shared_ptr<platform::clock::ManualClock> clock =
      std::make_shared<platform::clock::ManualClock>();
  // Declared before the bridge, which is started on it: members are destroyed in reverse order, so
  // the runtime outlives the bridge.
  Runtime runtime;
  std::unique_ptr<Bridge> bridge;
  std::uint16_t port = 0;
  std::mutex mutex;
  // Guarded by the mutex. Commands are appended in the order they are handled, so an index is
  // meaningful only when requests were sent one after another.
  std::vector<Seen> seen;
};

TEST_F(BridgeServerTest, AccessRules) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  std::string host_ok = fmt::format("Host: localhost:{}", port);
  std::string origin_ok = fmt::format("Origin: http://127.0.0.1:{}", port);
  // Some rows pin which check wins. An unknown /shell/ path gives 401 without the token and 404
  // with it, so unauthenticated callers cannot tell which routes exist. A foreign Host or Origin
  // gives 403 even with a good token. The token in the query does not open /ipc/, and a plain GET
  // on /events that has the token but no websocket upgrade gives 400.
  const std::vector<Case> cases = {
      {"POST", "/ipc/echo", {auth()}, 200},
      {"POST", "/ipc/echo", {}, 401},
      {"POST", "/ipc/echo", {"Authorization: Bearer wrong"}, 401},
      {"POST", "/ipc/echo", {fmt::format("Authorization: Basic {}", kToken)}, 401},
      {"POST", "/ipc/echo", {auth(), "Host: evil:1"}, 403},
      {"POST", "/ipc/echo", {auth(), fmt::format("Host: 127.0.0.1:{}", port + 1)}, 403},
      {"POST", "/ipc/echo", {auth(), host_ok}, 200},
      {"POST", "/ipc/echo", {auth(), "Origin: http://evil.example"}, 403},
      {"POST", "/ipc/echo", {auth(), "Origin: null"}, 403},
      {"POST", "/ipc/echo", {auth(), origin_ok}, 200},
      {"GET", "/ipc/echo", {auth()}, 405},
      {"POST", "/shell/nothing", {auth()}, 404},
      {"POST", "/shell/nothing", {}, 401},
      {"POST", "/service/echo", {auth()}, 200},
      {"POST", "/service/echo", {}, 401},
      {"POST", "/service/echo", {auth(), "Origin: http://evil.example"}, 403},
      {"GET", "/service/echo", {auth()}, 405},
      {"POST", fmt::format("/ipc/echo?token={}", kToken), {}, 401},
      {"GET", "/asset?path=%2Fetc%2Fpasswd", {}, 401},
      {"GET", "/events", {auth()}, 400},
      {"DELETE", "/", {}, 405},
      {"GET", "/", {"Host: evil:1"}, 403},
      {"GET", "/", {}, 200},
  };
  for (const auto& c : cases) {
    auto res = http({c.method, url(c.path), "", c.headers});
    EXPECT_EQ(res.status, c.status)
        << c.method << " " << c.path << " " << ::testing::PrintToString(c.headers);
  }
}

TEST_F(BridgeServerTest, ServicesAnswerLikeCommands) {
  struct Case {
    std::string path;
    std::string body;
    long status;
    std::string answer;
  };
  // The answers are prefixes. For the body "{" the text after "invalid JSON body: " comes from the
  // parser and is left open. The throwing service is reported by its name; the expected text does
  // not include the exception's own message.
  const std::vector<Case> cases = {
      {"/service/echo", R"({"a":1})", 200, R"({"a":1})"},
      {"/service/echo", "", 200, "{}"},
      {"/service/fail", "{}", 400, "it failed"},
      {"/service/missing", "{}", 400, "unknown service `missing`"},
      {"/service/echo", "{", 400, "invalid JSON body: "},
      {"/service/throws", "{}", 400, "service `throws` failed"},
  };
  for (const auto& c : cases) {
    auto res = http({"POST", url(c.path), c.body, {auth(), "Content-Type: application/json"}});
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_TRUE(res.body.starts_with(c.answer)) << c.path << ": " << res.body;
  }
  // Services never reach the command dispatcher.
  std::lock_guard lock(mutex);
  // Even the service called "fail", which shares its name with a command the handler knows, must
  // leave no record here.
  EXPECT_TRUE(seen.empty());
}

TEST_F(BridgeServerTest, DeliversJsonAndRawPayloads) {
  // An empty body counts as an empty object, so a command without arguments needs no body.
  auto res = testing::ipc(port, kToken, "echo", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}");
  EXPECT_EQ(res.header("content-type"), "application/json");

  res = testing::ipc(port, kToken, "echo", R"({"b":1,"a":[true]})");
  // The keys went out as b, a and come back as a, b: the body was parsed and written again, not
  // passed through as text.
  EXPECT_EQ(res.body, R"({"a":[true],"b":1})");

  res = testing::ipc(port, kToken, "echo", "{not json");
  EXPECT_EQ(res.status, 400);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(res.body.rfind("invalid JSON body: ", 0), 0u) << res.body;

  res = testing::ipc(port, kToken, "fail", "{}");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "it failed: \xC3\xA9");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

  // The length is given because the first byte is zero; without it the string would end there and
  // be empty. The six bytes are 00, 01, FF and the letters "raw".
  std::string bytes("\x00\x01\xFFraw", 6);
  res = http({"POST",
              url("/ipc/echo"),
              bytes,
              {auth(), "Content-Type: application/octet-stream", "x-fps: 30", "X-Caption-Job: j1",
               "Cookie: c=1"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, bytes);

  // The encoded space at the end must be decoded into the command name, not trimmed; the last
  // check below looks for it.
  res = http({"POST", url("/ipc/list_clips%20"), "{}", {auth()}});
  EXPECT_EQ(res.status, 200);

  std::lock_guard lock(mutex);
  // The five are the empty body, the reordered object, "fail", the raw bytes and the name with a
  // space. The raw request is thus at index 3. This must be an ASSERT, as the lines below index
  // into the list.
  ASSERT_EQ(seen.size(), 5u);  // the unparsable body never reached a command
  const auto& raw = seen[3];
  EXPECT_TRUE(raw.raw);
  // Only the x- headers travel: the token never reaches a command.
  dispatch::Headers expected{{"x-fps", "30"}, {"X-Caption-Job", "j1"}};
  // Authorization, Content-Type and Cookie were sent too and must be missing here. The names that
  // remain keep the case the client used.
  EXPECT_EQ(raw.headers, expected);
  EXPECT_EQ(seen[4].name, "list_clips ");
}

// A plain TCP connection to the bridge; -1 when it cannot be made.
using testing::connect_loopback;

TEST_F(BridgeServerTest, RefusesOversizedBodiesAndKeepsServing) {
  // Declared too large: refused before the body is sent (the client waits
  // for "100 Continue" and gets the refusal instead).
  auto res = http(
      {"POST", url("/ipc/echo"), std::string(kMaxBody + 1, ' '), {auth(), "Expect: 100-continue"}});
  EXPECT_EQ(res.status, 413);
  // Exactly at the limit passes, also after a "100 Continue".
  std::string at_limit = "{}" + std::string(kMaxBody - 2, ' ');
  res = http({"POST", url("/ipc/echo"), at_limit, {auth(), "Expect: 100-continue"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}");

  // Garbage on a raw connection gets a 4xx and the server carries on.
  int fd = connect_loopback(port);
  ASSERT_GE(fd, 0);
  std::string garbage = "NOT HTTP AT ALL\r\n\r\n";
  ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
  char buf[256] = {};
  auto n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  // Twelve characters cover the version and the status code and leave out the reason phrase. The
  // buffer starts zeroed, so a shorter answer compares unequal.
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 400");
  EXPECT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);
}

// Sends raw bytes on a new connection; the status line of the answer (empty
// when the connection closes without one).
std::string raw_status_line(std::uint16_t port, std::string_view bytes) {
  int fd = connect_loopback(port);
  // Differs from the empty string on purpose: empty means that the server closed without
  // answering, which the connection cap test waits for.
  if (fd < 0) return "no connection";
  // The server may answer and close before it has read everything.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // A send may take only part of the data, so the loop continues from what was accepted.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    // Not a failure yet: an early refusal may already be waiting to be read.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n") == std::string::npos) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a line end, find returns npos and substr yields all that arrived, which is the empty
  // string if nothing did.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(BridgeServerTest, MalformedRequestsEndOnlyTheirConnection) {
  std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  std::string bearer = fmt::format("Authorization: Bearer {}\r\n", kToken);
  // The leading "0" is the final chunk, so the long field after it is a trailer and not a header.
  std::string big_trailer = "0\r\nX-T: " + std::string(65534, 't') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string status_line;
  };
  // In the row with both lengths, the chunk "2\r\n{}\r\n" is exactly 7 bytes. A server that
  // trusted Content-Length would stop there and take the remaining "0" line for the next request.
  // The rows past a body limit announce a size and send no data, so the refusal has to come from
  // the announced size alone. An oversized body outside /ipc/ gets 413 and not 404, even with a
  // raw content type.
  const std::vector<Case> cases = {
      {"trailer past the limit, open route",
       "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" + big_trailer,
       "HTTP/1.1 400 Bad Request"},
      {"trailer past the limit, command",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer + "Transfer-Encoding: chunked\r\n\r\n" +
           big_trailer,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"header past the limit",
       "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"second Host", "GET / HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"second Origin",
       "GET / HTTP/1.1\r\n" + host + fmt::format("Origin: http://127.0.0.1:{}\r\n", port) +
           "Origin: http://evil.example\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"second Authorization",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           "Authorization: Bearer x\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"second Content-Length",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length with chunks",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"body on the page", "GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"body on the shell script",
       "GET /__shell.js HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"body on an asset",
       fmt::format("GET /asset?token={} HTTP/1.1\r\n", kToken) + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"body on events",
       fmt::format("GET /events?token={} HTTP/1.1\r\n", kToken) + host +
           "Content-Length: 2\r\n\r\nhi",
       "HTTP/1.1 400 Bad Request"},
      {"body past the limit, chunked",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n", kMaxBody + 1),
       "HTTP/1.1 413 Payload Too Large"},
      {"raw command body past its own limit",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                       kMaxRawBody + 1),
       "HTTP/1.1 413 Payload Too Large"},
      {"raw command body past its own limit, chunked",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           fmt::format("Content-Type: application/octet-stream\r\nTransfer-Encoding: "
                       "chunked\r\n\r\n{:x}\r\n",
                       kMaxRawBody + 1),
       "HTTP/1.1 413 Payload Too Large"},
      {"raw body past the JSON limit outside /ipc/",
       "POST /shell/none HTTP/1.1\r\n" + host + bearer +
           fmt::format("Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                       kMaxBody + 1),
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked command with a small trailer",
       "POST /ipc/echo HTTP/1.1\r\n" + host + bearer +
           "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-A: "
           "1\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    // Each row uses a new connection, so trouble in one cannot carry over to the next through a
    // shared socket.
    EXPECT_EQ(raw_status_line(port, c.bytes), c.status_line) << c.name;
  }
  EXPECT_EQ(testing::ipc(port, kToken, "echo", "{}").status, 200);
}

TEST_F(BridgeServerTest, ConnectionsPastTheCapAreRefusedAndServingGoesOn) {
  std::vector<int> idle;
  // The connections stay open and send nothing, so each holds a place without ever making a
  // request.
  for (int i = 0; i < 256; ++i) {
    idle.push_back(connect_loopback(port));
    ASSERT_GE(idle.back(), 0);
  }
  // Every place is taken once the server has seen them all: one more is
  // closed without an answer.
  std::string refused;
  // A connect succeeds as soon as the kernel queues it, which may be before the server has counted
  // it. An early attempt may thus still be answered, so the test retries for about a second, 200
  // times 5 ms.
  for (int attempt = 0; attempt < 200; ++attempt) {
    refused =
        raw_status_line(port, fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port));
    if (refused.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(refused, "");
  for (int fd : idle) ::close(fd);
  long status = 0;
  // The server notices the closed sockets in its own time, so places free up with a delay and the
  // first attempts may still fail.
  for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
    status = testing::ipc(port, kToken, "echo", "{}").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(BridgeServerTest, LaunchCodesTradeOnceForTheToken) {
  auto trade = [this](std::string_view method, std::string_view code) {
    return http(
        {std::string(method), url("/__token"), "", {fmt::format("X-Launch-Code: {}", code)}});
  };
  auto code = bridge->issue_launch_code();
  ASSERT_EQ(code.size(), 64u);
  // The wrong method must not spend the code: the POST that follows uses the same one and
  // succeeds.
  EXPECT_EQ(trade("GET", code).status, 405);
  auto res = trade("POST", code);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kToken);
  EXPECT_EQ(trade("POST", code).status, 401);  // used
  EXPECT_EQ(trade("POST", "").status, 401);
  auto other = bridge->issue_launch_code();
  EXPECT_NE(other, code);
  // A wrong guess neither passes nor uses up the good code.
  EXPECT_EQ(trade("POST", std::string(64, 'f')).status, 401);
  EXPECT_EQ(trade("POST", other).status, 200);

  // A code is good for its whole life and not a moment longer.
  auto in_time = bridge->issue_launch_code();
  auto late = bridge->issue_launch_code();
  // One millisecond before the end of its life a code still works; at exactly kLaunchCodeLife it
  // does not.
  clock->advance(kLaunchCodeLife - std::chrono::milliseconds(1));
  EXPECT_EQ(trade("POST", in_time).status, 200);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(trade("POST", late).status, 401);
}

// What a window is started on carries no secret: each visit is sent on to
// the page with a fresh code, good once, so every window and every new start
// of one gets in.
TEST_F(BridgeServerTest, TheLaunchAddressHandsOutAFreshCodePerVisit) {
  EXPECT_EQ(bridge->launch_url(), url("/__launch"));
  auto visit = [this](std::vector<std::string> headers = {}) {
    return http({"GET", bridge->launch_url(), "", std::move(headers)});
  };
  auto trade = [this](std::string_view code) {
    return http({"POST", url("/__token"), "", {fmt::format("X-Launch-Code: {}", code)}});
  };
  std::vector<std::string> codes;
  // Both codes are fetched before either is traded, so the trades below also show that a new visit
  // does not cancel the code of an earlier one.
  for (int window = 0; window < 2; ++window) {
    auto res = visit();
    ASSERT_EQ(res.status, 303);
    EXPECT_EQ(res.header("cache-control"), "no-store");
    auto location = res.header("location");
    ASSERT_TRUE(location.starts_with("/#code=")) << location;
    // "/#code=" is 7 characters long; the rest is the code. Browsers do not send the part after
    // "#" to a server, so the code stays out of the request for the page.
    codes.push_back(location.substr(7));
    ASSERT_EQ(codes.back().size(), 64u);
  }
  EXPECT_NE(codes[0], codes[1]);
  for (const auto& code : codes) {
    auto res = trade(code);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, kToken);
    EXPECT_EQ(trade(code).status, 401) << "a code was good twice";
  }

  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> headers;
    long status;
  };
  // A request with no Sec-Fetch-Site header is let in as well, as the visits above show. HEAD is
  // refused along with POST.
  const std::vector<Case> cases = {
      {"the browser's own start", "GET", {"Sec-Fetch-Site: none"}, 303},
      {"the interface itself", "GET", {"Sec-Fetch-Site: same-origin"}, 303},
      {"a link on another site", "GET", {"Sec-Fetch-Site: cross-site"}, 403},
      {"a link on a sibling site", "GET", {"Sec-Fetch-Site: same-site"}, 403},
      {"a post", "POST", {}, 405},
      {"a head", "HEAD", {}, 405},
  };
  for (const auto& c : cases) {
    auto res = http({c.method, bridge->launch_url(), "", c.headers});
    EXPECT_EQ(res.status, c.status) << c.name;
    // Only the redirect may carry a Location, so a refused visit does not hand out a code.
    EXPECT_EQ(res.header("location").empty(), c.status != 303) << c.name;
  }
}

TEST_F(BridgeServerTest, TwoHundredParallelRequestsAreEachAnsweredOnce) {
  constexpr int kCount = 200;
  std::vector<std::future<testing::HttpResponse>> futures;
  for (int i = 0; i < kCount; ++i) {
    // The async policy forces a thread per request; the default policy may defer the work until
    // get() and so run the requests one by one.
    futures.push_back(std::async(std::launch::async, [this, i] {
      // Odd numbers are answered from another thread, even ones directly in the handler. The
      // number makes each body unique, so an answer given to the wrong request is noticed. Doubled
      // braces are literal in fmt: 7 gives {"i":7}.
      return testing::ipc(port, kToken, i % 2 ? "later" : "echo", fmt::format(R"({{"i":{}}})", i));
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    auto res = futures[i].get();
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, fmt::format(R"({{"i":{}}})", i));
  }
  std::lock_guard lock(mutex);
  // Exactly one record per request: a command run twice would show here even if the client saw a
  // single answer.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCount));
}

TEST_F(BridgeServerTest, BroadcastsEventsToEverySocket) {
  EXPECT_FALSE(testing::websocket_accepted(port, "/events?token=wrong"));
  testing::EventsSocket a(port, kToken);
  testing::EventsSocket b(port, kToken);
  // The client may finish opening before the bridge counts the listener, and an event broadcast
  // too early would miss it. The wait lasts at most about a second.
  for (int i = 0; i < 100 && bridge->listener_count() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bridge->listener_count(), 2u);
  bridge->broadcast("torvex://clip-saved", R"({"id":"x"})");
  // The payload is JSON text placed in the message as it is, so this arrives as null and not as
  // the string "null".
  bridge->broadcast("second", "null");
  EXPECT_EQ(a.next(), R"({"event":"torvex://clip-saved","payload":{"id":"x"}})");
  EXPECT_EQ(a.next(), R"({"event":"second","payload":null})");
  EXPECT_EQ(b.next(), R"({"event":"torvex://clip-saved","payload":{"id":"x"}})");
}

TEST_F(BridgeServerTest, ServesAssetsWithRanges) {
  std::ifstream in(dir / "clips" / "clip.mp4", std::ios::binary);
  std::string whole((std::istreambuf_iterator<char>(in)), {});
  auto asset = [&](const fs::path& p) {
    std::string enc;
    // Encodes each byte, slashes included, so "/" becomes %2F. The unsigned type keeps bytes from
    // 0x80 up from turning negative when formatted as hex.
    for (unsigned char c : p.string()) enc += fmt::format("%{:02X}", c);
    return url(fmt::format("/asset?path={}&token={}", enc, kToken));
  };
  // Both ends of a range are inclusive: 0-99 is 100 bytes.
  auto res = http({"GET", asset(dir / "clips" / "clip.mp4"), "", {"Range: bytes=0-99"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, whole.substr(0, 100));
  EXPECT_EQ(res.header("content-range"), "bytes 0-99/1000");
  EXPECT_EQ(res.header("content-type"), "video/mp4");

  // A range without a start counts from the end: the last 10 of 1000 bytes begin at offset 990.
  res = http({"GET", asset(dir / "clips" / "clip.mp4"), "", {"Range: bytes=-10"}});
  EXPECT_EQ(res.status, 206);
  EXPECT_EQ(res.body, whole.substr(990));

  res = http({"GET", asset(dir / "clips" / "clip.mp4"), "", {}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, whole);
  EXPECT_EQ(res.header("accept-ranges"), "bytes");

  // Starts beyond the 1000 bytes of the file, so nothing can be served and the answer states the
  // real length instead.
  res = http({"GET", asset(dir / "clips" / "clip.mp4"), "", {"Range: bytes=5000-"}});
  EXPECT_EQ(res.status, 416);
  EXPECT_EQ(res.header("content-range"), "bytes */1000");

  EXPECT_EQ(http({"GET", asset(dir / "clips" / "gone.mp4"), "", {}}).status, 404);
  // Joining paths keeps the ".." as written, so the server itself has to resolve it and find the
  // target outside the root. A missing file inside the root is 404; anything outside, or no path
  // at all, is 403.
  EXPECT_EQ(http({"GET", asset(dir / "clips" / ".." / "outside.txt"), "", {}}).status, 403);
  EXPECT_EQ(http({"GET", asset("/etc/passwd"), "", {}}).status, 403);
  EXPECT_EQ(http({"GET", url(fmt::format("/asset?token={}", kToken)), "", {}}).status, 403);
}

// Bytes that differ from one file to the next and along each file, so a
// block sent twice, skipped or out of place shows.
std::string patterned(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // With seed 3 the first bytes are 3, 134 and 14. The step of 131 alone would repeat every 251
    // bytes; the i / 4093 term shifts the sequence along the file, so distant blocks differ as
    // well.
    bytes[i] = static_cast<char>((i * 131 + i / 4093 + seed) % 251);
  }
  return bytes;
}

// Gives only the request target, without scheme and host, so it fits both url() and a request line
// written by hand.
std::string asset_target(const fs::path& p) {
  std::string enc;
  for (unsigned char c : p.string()) enc += fmt::format("%{:02X}", c);
  return fmt::format("/asset?path={}&token={}", enc, kToken);
}

TEST_F(BridgeServerTest, ServesWholeAssetsByteForByte) {
  // Around the block the file is read in, and several blocks with a tail.
  const std::vector<std::size_t> sizes = {
      0, 1, kAssetBlock - 1, kAssetBlock, kAssetBlock + 1, 5 * kAssetBlock + 12345};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const auto path = dir / "clips" / fmt::format("whole-{}.mp4", size);
    const auto bytes = patterned(size, static_cast<unsigned>(size % 7));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the server opens the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

    auto res = http({"GET", url(asset_target(path)), "", {}});
    EXPECT_EQ(res.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch reports a size and does not dump the binary
    // bodies.
    EXPECT_TRUE(res.body == bytes) << "got " << res.body.size() << " bytes";
    EXPECT_EQ(res.header("content-length"), std::to_string(size));
    EXPECT_EQ(res.header("content-type"), "video/mp4");
    EXPECT_EQ(res.header("accept-ranges"), "bytes");
    EXPECT_EQ(res.header("cache-control"), "no-store");

    // HEAD must announce the same length and type as GET while sending no body.
    auto head = http({"HEAD", url(asset_target(path)), "", {}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-length"), std::to_string(size));
    EXPECT_EQ(head.header("content-type"), "video/mp4");
    EXPECT_EQ(head.header("accept-ranges"), "bytes");
    fs::remove(path);
  }
}

TEST_F(BridgeServerTest, AnAssetCutShortMidAnswerEndsTheConnection) {
  // The server reads ahead of the client by at most its send buffer, the
  // client's small receive buffer and one block: far less than the cut.
  const std::size_t size = 32 * kAssetBlock;
  // The extra 1234 bytes put the cut inside a block, so the server meets a short read and not a
  // clean end between two blocks.
  const std::size_t cut = 16 * kAssetBlock + 1234;
  const auto path = dir / "clips" / "shrinking.mp4";
  const auto bytes = patterned(size, 3);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // Set before connecting, because TCP settles the window scale during the handshake. A small
  // buffer holds the server back, so it cannot have read past the cut before the file shrinks.
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // Shorter than the wait for a next request: an answer ended as if it were
  // whole, the connection kept for another request, shows as a timeout.
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kHeadTimeout).count() / 2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto request =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", asset_target(path), port);
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  std::string answer;
  std::vector<char> buf(64 * 1024);
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto n = ::recv(fd, buf.data(), buf.size(), 0);
    ASSERT_GT(n, 0);
    answer.append(buf.data(), static_cast<std::size_t>(n));
  }
  auto head_end = answer.find("\r\n\r\n") + 4;
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, answer.find("\r\n"));
  EXPECT_NE(answer.find(fmt::format("Content-Length: {}\r\n", size)), std::string::npos);
  // Reading the head may already have pulled in the first body bytes; they are kept so that the
  // total can be compared with the cut.
  std::string body = answer.substr(head_end);

  // Happens after the head has promised the full size, so the server can no longer correct the
  // length; ending the connection is how the client learns that the body is incomplete.
  fs::resize_file(path, cut);
  ssize_t n = 0;
  while ((n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
    body.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Saved at once, since closing the socket may overwrite errno.
  int error = n < 0 ? errno : 0;
  ::close(fd);
  // Ended by the server (no timeout), right after the last byte there was.
  EXPECT_TRUE(n == 0 || error == ECONNRESET) << std::strerror(error);
  EXPECT_EQ(body.size(), cut);
  EXPECT_TRUE(body == bytes.substr(0, cut));
  // Serving goes on.
  EXPECT_EQ(http({"GET", url(asset_target(dir / "clips" / "clip.mp4")), "", {}}).status, 200);
}

TEST_F(BridgeServerTest, ServesTheEmbeddedInterface) {
  auto index = decompress(*find_embedded("/index.html"));
  ASSERT_TRUE(index);
  auto res = http({"GET", url("/"), "", {}});
  EXPECT_EQ(res.status, 200);
  // No Accept-Encoding is given here, so the page must arrive decompressed.
  EXPECT_EQ(res.body, *index);
  EXPECT_EQ(res.header("content-security-policy"),
            fmt::format("default-src http://127.0.0.1:{}", port));
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");

  // Compressed as stored when the client takes brotli.
  res = http({"GET", url("/index.html"), "", {"Accept-Encoding: br"}});
  EXPECT_EQ(res.header("content-encoding"), "br");
  // The body is compared in its compressed size, so the stored brotli data must reach the client
  // without being decoded on the way.
  EXPECT_EQ(res.body.size(), find_embedded("/index.html")->brotli.size());

  // Routes of the page fall back to the entry page.
  EXPECT_EQ(http({"GET", url("/library/clips"), "", {}}).body, *index);

  res = http({"GET", url("/__shell.js"), "", {}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("window.__TORVEX_SHELL__"), std::string::npos);
}

TEST(BridgeStart, BusyPortIsAClearError) {
  Runtime runtime;
  BridgeOptions first_options;
  first_options.token = "t";
  auto first = Bridge::start(runtime, first_options);
  ASSERT_TRUE(first);
  BridgeOptions second_options;
  // Asks for the port the first bridge is holding, which makes the bind fail for certain while
  // that bridge runs.
  second_options.port = (*first)->port();
  auto second = Bridge::start(runtime, second_options);
  ASSERT_FALSE(second);
  // Only the start is fixed; the text after "bind: " is the reason for the failure and may vary
  // between systems.
  EXPECT_EQ(second.error().rfind(
                fmt::format("bridge cannot listen on 127.0.0.1:{}: bind: ", (*first)->port()), 0),
            0u)
      << second.error();
  (*first)->stop();
  runtime.stop();
}

}  // namespace
}  // namespace torvex::bridge
