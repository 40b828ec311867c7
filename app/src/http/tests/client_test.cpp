// The client against a real HTTP peer on loopback (the scriptable fake).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "app/src/http/client.h"
#include "core/src/log/log.h"
#include "tests/fakes/common/fake_server.h"

namespace torvex::http {
namespace {

using namespace std::chrono_literals;
using fakes::Answer;
using fakes::FakeServer;
using fakes::Framing;
using fakes::Rule;
using Clock = std::chrono::steady_clock;

// Distinct markers that secret_request() plants in the query and the Authorization header, so that
// a plain substring search can find a leak.
constexpr std::string_view kQuerySecret = "q-secret-4711";
constexpr std::string_view kHeaderSecret = "h-secret-0815";

// Hashes piece by piece, so a streamed body never has to be held whole. hex() finalises the
// context: call it once, after the last add(). Do not copy an object, since each destructor frees
// the raw context.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char out[32];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, out, &len);
    std::string text;
    for (unsigned i = 0; i < len; ++i) text += fmt::format("{:02x}", out[i]);
    return text;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Computes the digest the received body must have, one 1 MiB buffer at a time, so checking 64 MiB
// does not need 64 MiB of memory. Each piece is filled for its own offset `at`.
std::string pattern_sha(std::uint64_t size) {
  Sha256 sha;
  std::string piece(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size; at += piece.size()) {
    // Shortens the last piece when `size` is no multiple of 1 MiB: for 2.5 MiB the rounds hash 1,
    // 1 and 0.5 MiB.
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    fakes::pattern_fill(at, std::span<char>(piece.data(), n));
    sha.add(std::string_view(piece.data(), n));
  }
  return sha.hex();
}

Answer answer(int status, std::string body = {}, fakes::Fields headers = {}) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

class ClientTest : public ::testing::Test {
 protected:
  // Declared before the client, so it is destroyed after it and the peer outlives the client's use
  // of it. GoogleTest builds a new fixture for each test, so recorded requests start empty.
  FakeServer server;
  Client client{ClientOptions{.default_headers = {{"x-torvex-client-version", "0.8.0"}},
                              .user_agent = "torvexd-test/1.0"}};

  void script(std::string path, std::vector<Answer> answers, std::string method = "GET") {
    server.script(Rule{std::move(method), std::move(path), std::move(answers), false});
  }
  // A request carrying secrets that no failure text or log line may show.
  Request secret_request(std::string url) {
    Request r;
    r.url = fmt::format("{}?token={}", url, kQuerySecret);
    r.headers.add("Authorization", fmt::format("Bearer {}", kHeaderSecret));
    // Well under the default of 30 s, so a failure that does not come as expected holds the test
    // up for seconds only.
    r.deadline = 5s;
    return r;
  }
};

TEST_F(ClientTest, ReadsHeadersAndBodies) {
  script("/h",
         {answer(200, "hi",
                 {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}})});
  Request r;
  r.url = server.url("/h");
  auto result = client.send(r);
  // ASSERT rather than EXPECT, because the lines below dereference the result, which is undefined
  // when it holds a failure.
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->status_text(), "200 OK");
  EXPECT_EQ(result->headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(result->headers.get("content-type"), "text/plain");
  // Asks in lower case for fields sent as "Set-Cookie"; both values must survive, in the order
  // sent.
  EXPECT_EQ(result->headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_EQ(result->body, "hi");
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("User-Agent"), "torvexd-test/1.0");
  // The request set neither this field nor the user agent, so both must come from the client's
  // options.
  EXPECT_EQ(seen.header("x-torvex-client-version"), "0.8.0");

  Answer big;
  // 3 << 20 is 3,145,728 bytes. The size check finds missing bytes, and the digest also finds
  // pieces joined in the wrong order or altered.
  big.generated = 3 << 20;
  script("/big", {big});
  r.url = server.url("/big");
  result = client.send(r);
  ASSERT_TRUE(result) << result.error().description;
  Sha256 sha;
  sha.add(result->body);
  EXPECT_EQ(result->body.size(), 3u << 20);
  EXPECT_EQ(sha.hex(), pattern_sha(3 << 20));
}

TEST_F(ClientTest, StreamsA64MiBDownloadIntoTheSink) {
  constexpr std::uint64_t kSize = 64ull << 20;
  Answer big;
  big.generated = kSize;
  script("/stream", {big});
  Sha256 sha;
  std::uint64_t received = 0;
  Request r;
  r.url = server.url("/stream");
  // Capturing locals by reference works because send() blocks until the result, and no piece comes
  // after that.
  r.sink = [&](std::string_view piece) {
    sha.add(piece);
    received += piece.size();
    return true;
  };
  auto result = client.send(r);
  ASSERT_TRUE(result) << result.error().description;
  // The sink took the bytes, so none may be kept in the response as well.
  EXPECT_TRUE(result->body.empty());
  EXPECT_EQ(received, kSize);
  EXPECT_EQ(sha.hex(), pattern_sha(kSize));
}

TEST_F(ClientTest, UploadsFromAReaderWithItsLength) {
  // At most 77,777 bytes per call, this size takes at least 13 filling reads: twelve give 933,324
  // bytes and leave 66,679.
  std::string payload(1'000'003, '\0');
  fakes::pattern_fill(7, payload);
  std::size_t at = 0;
  Request r;
  r.method = "PUT";
  r.url = server.url("/up");
  // Odd pieces, so the reader is asked several times.
  r.body = BodyReader{
      payload.size(), [&](std::span<char> out) -> std::expected<std::size_t, std::string> {
        // Bounded by the room offered, the bytes left and the odd piece size. Once everything is
        // sent the minimum is 0, which signals the end.
        std::size_t n = std::min<std::size_t>({out.size(), payload.size() - at, 77'777});
        std::copy_n(payload.data() + at, n, out.data());
        at += n;
        return n;
      }};
  script("/up", {answer(201)}, "PUT");
  auto result = client.send(r);
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->status, 201);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  // The reader's announced length must reach the peer as the Content-Length field.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(payload.size()));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a million bytes.
  EXPECT_TRUE(seen.body == payload);
}

TEST_F(ClientTest, BrokenBodiesAreFailures) {
  // A body of 10,000 bytes that breaks off after 1,000. The copy below keeps both numbers and
  // changes only the framing, so the cut is tested with chunks and with a declared length.
  Answer chunked_cut;
  chunked_cut.generated = 10'000;
  chunked_cut.framing = Framing::chunked;
  chunked_cut.cut_after = 1000;
  Answer short_length = chunked_cut;
  short_length.framing = Framing::length;
  // Nothing is cut here: 5,000 bytes against a cap of 4,096 is the sole reason for this case to
  // fail.
  Answer over_cap;
  over_cap.generated = 5000;
  struct Case {
    const char* name;
    Answer answer;
    bool stream;
    std::optional<std::size_t> cap;
  };
  const Case cases[] = {
      {"cut chunked", chunked_cut, false, std::nullopt},
      {"short of its length", short_length, false, std::nullopt},
      {"cut while streamed", short_length, true, std::nullopt},
      {"over its cap", over_cap, false, 4096},
  };
  for (const auto& c : cases) {
    script("/broken", {c.answer});
    Request r;
    r.url = server.url("/broken");
    r.body_cap = c.cap;
    std::uint64_t streamed = 0;
    bool sink_after_result = false;
    bool done = false;
    if (c.stream) {
      r.sink = [&](std::string_view piece) {
        // `done` turns true once send() has returned, so a piece delivered after the result would
        // be recorded here.
        sink_after_result = sink_after_result || done;
        streamed += piece.size();
        return true;
      };
    }
    auto result = client.send(r);
    done = true;
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, FailureKind::other)
        << c.name << ": " << result.error().description;
    if (c.stream) {
      // The bytes sent before the cut still reach the sink although the transfer fails. A sink's
      // owner must therefore treat its data as incomplete until the result says otherwise.
      EXPECT_EQ(streamed, 1000u) << c.name;
      EXPECT_FALSE(sink_after_result);
    }
  }
}

TEST_F(ClientTest, RedirectsOnlyWhenAskedAndWithinTheRules) {
  // `to` goes into the Location field as given, so a hop can be a bare path or a full address.
  auto hop = [&](std::string from, std::string to) {
    script(std::move(from), {answer(302, {}, {{"Location", std::move(to)}})});
  };
  hop("/a", "/b");
  Request r;
  r.url = server.url("/a");
  auto result = client.send(r);
  ASSERT_TRUE(result);
  // Without follow_redirects a 302 is an ordinary answer, not a failure, and its Location stays
  // readable.
  EXPECT_EQ(result->status, 302);
  EXPECT_EQ(result->headers.get("location"), "/b");

  hop("/r0", "/r1");
  hop("/r1", "/r2");
  // A full address, where the two hops before it use bare paths; both forms must resolve.
  hop("/r2", server.url("/r3"));
  script("/r3", {answer(200, "arrived")});
  r.url = server.url("/r0");
  // Stays set for the rest of the test, since the same request is reused with new addresses.
  r.follow_redirects = true;
  result = client.send(r);
  ASSERT_TRUE(result) << result.error().description;
  EXPECT_EQ(result->body, "arrived");

  // /l0 to /l10 make eleven redirects. Ten hops bring the client to /l10, and the redirect
  // answered there is the one too many, so /l11 must not be reached.
  for (int i = 0; i < 11; ++i) hop(fmt::format("/l{}", i), fmt::format("/l{}", i + 1));
  script("/l11", {answer(200, "too far")});
  r.url = server.url("/l0");
  result = client.send(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::other);
  EXPECT_NE(result.error().description.find("more than 10 redirects"), std::string::npos);

  // Clears the requests recorded so far, so the count at the end covers only what follows.
  server.reset();
  hop("/out", "http://example.com/next");
  r.url = server.url("/out");
  result = client.send(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::other);
  EXPECT_NE(result.error().description.find("host \"example.com\""), std::string::npos)
      << result.error().description;
  // Only /out was requested here; the refused target caused no further request to the fake.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ClientTest, FailureKindsAndNoSecretsInTheirTexts) {
  // Must exist before the first transfer, because the log lines of all of them are searched at the
  // end.
  log::Capture capture;
  std::vector<Failure> failures;
  // A failed ASSERT leaves only this lambda, so the remaining kinds are still tried. Each failure
  // is kept for the search for secrets below.
  auto expect_kind = [&](Request r, FailureKind kind, const char* what) {
    auto result = client.send(std::move(r));
    ASSERT_FALSE(result) << what;
    EXPECT_EQ(result.error().kind, kind) << what << ": " << result.error().description;
    failures.push_back(result.error());
  };

  // A port nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for any free one; getsockname() then reads back which it
  // chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  expect_kind(secret_request(fmt::format("http://127.0.0.1:{}/x", ntohs(addr.sin_port))),
              FailureKind::connect, "closed port");

  // Plain http to a host outside loopback breaks the address rules, hence `other` and not
  // `connect`.
  expect_kind(secret_request("http://example.com/x"), FailureKind::other, "refused address");
  // The token is appended to this text too, so the error for a malformed address must not quote
  // its input.
  expect_kind(secret_request("not a url"), FailureKind::other, "malformed address");

  Answer silent;
  silent.silent = true;
  server.script(Rule{"GET", "/silent", {silent}, true});
  Request timed = secret_request(server.url("/silent"));
  timed.deadline = 1s;
  auto started = Clock::now();
  expect_kind(timed, FailureKind::timeout, "silent peer");
  // The 1 s deadline plus half a second of slack; the 5 s set by secret_request() would miss this
  // bound.
  EXPECT_LT(Clock::now() - started, 1500ms);

  Request cancelled = secret_request(server.url("/silent"));
  // send() blocks, so it runs on another thread while this one cancels. Copies of the request
  // share the Cancel state, so cancelling the local object reaches the running transfer.
  auto future = std::async(std::launch::async, [&] { return client.send(cancelled); });
  // The timed-out request was the first to reach the fake and this is the second. Waiting for it
  // makes sure the cancel hits a transfer under way, not one yet to start.
  ASSERT_TRUE(server.wait_requests(2, 5s));
  auto cancel_at = Clock::now();
  cancelled.cancel.cancel();
  auto result = future.get();
  auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - cancel_at);
  std::printf("cancel of a silent transfer took %.2f ms\n", took.count() / 1000.0);
  // Far below the 5 s deadline, so the cancel itself must have ended the transfer.
  EXPECT_LT(took, 100ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, FailureKind::cancelled);
  failures.push_back(result.error());

  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("torvex-http-tls-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto [cert, key] = fakes::make_self_signed(dir.string());
  {
    // The inner block ends this server before the directory with its certificate and key is
    // removed.
    FakeServer tls(fakes::FakeOptions{cert, key});
    tls.script(Rule{"GET", "/t", {answer(200, "secret")}, true});
    expect_kind(secret_request(tls.url("/t")), FailureKind::tls, "self-signed peer");
    EXPECT_EQ(tls.url("/t").substr(0, 8), "https://");
  }
  std::filesystem::remove_all(dir);

  for (const auto& f : failures) {
    EXPECT_EQ(f.description.find(kQuerySecret), std::string::npos) << f.description;
    EXPECT_EQ(f.description.find(kHeaderSecret), std::string::npos) << f.description;
  }
  for (const auto& event : capture.events()) {
    std::string line = event.message;
    // Fields are joined to the message so that a secret logged as a field value is found as well.
    for (const auto& field : event.fields) line += " " + field.name + "=" + field.value;
    EXPECT_EQ(line.find(kQuerySecret), std::string::npos) << line;
    EXPECT_EQ(line.find(kHeaderSecret), std::string::npos) << line;
  }
  // Without this check the loop above would also pass if nothing had been captured.
  EXPECT_FALSE(capture.find("http transfer failed").empty());
}

TEST_F(ClientTest, StartReturnsAtOnceAndPostsTheCompletion) {
  Answer held = answer(200, "late");
  held.hold = true;
  script("/held", {held});
  std::vector<std::function<void()>> posted;
  std::mutex mutex;
  std::condition_variable cv;
  // Only queues the task instead of running it, which lets the test choose when the completion
  // runs. The lock is needed because the client may post from another thread. The queue, mutex and
  // condition are declared before the client and so outlive it.
  Client posting(ClientOptions{.post = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(task));
    cv.notify_all();
  }});
  std::string body;
  Request r;
  r.url = server.url("/held");
  posting.start(r,
                [&](Result result) { body = result ? result->body : result.error().description; });
  // The server holds the answer at this point, so start() has returned with the transfer
  // unfinished.
  ASSERT_TRUE(server.wait_held(1, 5s));
  server.release();
  std::unique_lock lock(mutex);
  // The predicate covers a task posted before the wait began as well as spurious wake-ups.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !posted.empty(); }));
  EXPECT_TRUE(body.empty());  // not run until the poster runs it
  // Runs the completion on the test's own thread, so `body` is written and read without a race.
  posted.front()();
  EXPECT_EQ(body, "late");
}

}  // namespace
}  // namespace torvex::http
