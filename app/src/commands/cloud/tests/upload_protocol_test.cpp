// The upload protocol against the stand-in service on loopback: the intent,
// the PUT to the signed address with its required headers, the completion,
// the close of a failed upload, and every failure text of the PUT.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/src/auth/tests/auth_fixture.h"
#include "app/src/commands/cloud/tests/cloud_answers.h"
#include "app/src/commands/cloud/upload_protocol.h"
#include "core/src/base/text.h"
#include "core/src/json/uuid_text.h"
#include "tests/support/closed_port.h"
#include "tests/support/memory_peak.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_home.h"

namespace torvex::commands::cloud {
namespace {

using namespace std::chrono_literals;
using auth::testing::wait_for;
using testing::json_answer;
using testing::plain_answer;

// The marker that signed_url places in the query. The failure test searches every error text for
// it, so it has to stay a string that no message could contain by chance.
constexpr std::string_view kSignature = "SECRET-sig-90210";
constexpr std::string_view kUploadId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Builds the body of a 201 answer. Doubled braces are the escapes of fmt for literal ones.
// required_headers is spliced in as raw JSON rather than as a quoted string, so a caller passes
// "[]" for none, or a malformed array such as [["content-type"]] to provoke a decoding failure.
std::string intent_json(std::string_view upload_url, std::string_view required_headers) {
  return fmt::format(
      R"({{"upload_id":"{}","status":"pending","backend":"b2","bucket":"clips",)"
      R"("key":"library/u1/c1.mp4","upload_url":"{}","required_headers":{},)"
      R"("expires_at":[2026,348,7,4,33,0,0,0,0],"max_bytes":4294967296,"max_duration_ms":null}})",
      kUploadId, upload_url, required_headers);
}

// Makes the intent record directly instead of through the API, so a test of the PUT needs neither
// a sign-in nor a scripted intent route. The fields not set here keep the defaults of the record.
records::UploadIntentResponse intent_for(std::string url,
                                         std::vector<records::RequiredHeader> headers = {}) {
  records::UploadIntentResponse intent;
  // The parse result is dereferenced without a check, so kUploadId must remain a well-formed UUID.
  intent.upload_id = base::Uuid{*json::parse_uuid_text(kUploadId)};
  intent.key = "library/u1/c1.mp4";
  intent.upload_url = std::move(url);
  intent.required_headers = std::move(headers);
  return intent;
}

// Records each progress report as a (done, total) pair in order of arrival. The lock covers
// appends, which may come from another thread than the test's; the tests read calls after put has
// returned.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The returned callback holds a pointer to this log, so the log must outlive the upload that
  // reports to it.
  UploadProgress sink() {
    return [this](std::uint64_t done, std::uint64_t total) {
      std::lock_guard lock(mutex);
      calls.emplace_back(done, total);
    };
  }
};

// Adds a temporary directory and blocking wrappers to the signed-in fixture. The upload functions
// report through callbacks; put and call turn each callback into a future and wait on it, so a
// test reads as a straight sequence.
class UploadProtocol : public auth::testing::AuthFixture {
 protected:
  test_support::ScopedTempHome home{"torvex-upload-protocol", false};

  // Fills the file from pattern 3. The first test regenerates the same pattern to compare the
  // received body, so the number has to change in both places. A size of 0 gives an empty file.
  std::filesystem::path write_file(std::string name, std::size_t size) {
    auto path = home.root() / name;
    std::string bytes(size, '\0');
    fakes::pattern_fill(3, bytes);
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file is closed before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), bytes.size());
    return path;
  }

  // The address with its signature in the query. The scripted rules name the path alone, and the
  // server reports the query separately from it.
  std::string signed_url(std::string_view path = "/objects/c1.mp4") {
    return server.url(path) + "?sig=" + std::string(kSignature);
  }

  // The default stall window of 60 s is longer than the 20 s put waits, so in ordinary tests the
  // stall limit does not decide the outcome. The stall test passes 1 s instead.
  DirectUploadOptions options(std::chrono::seconds stall = 60s) {
    DirectUploadOptions o;
    // File work goes to the blocking threads of the fixture's runtime, so the task is moved there
    // rather than run in the caller.
    o.blocking = [this](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); };
    o.limits.stall = stall;
    o.limits.connect_timeout = 5s;
    return o;
  }

  // Runs direct_upload_put and blocks until its completion callback delivers the result, for up to
  // 20 s. The size is passed apart from the file, which lets a test declare more or fewer bytes
  // than the file holds.
  std::expected<void, std::string> put(const std::filesystem::path& file,
                                       const records::UploadIntentResponse& intent,
                                       std::uint64_t size, UploadProgress progress = {},
                                       std::chrono::seconds stall = 60s) {
    // A promise can only be moved. Holding it through a shared pointer makes the callback copyable
    // and keeps the promise alive for as long as the callback exists, even when the wait ends
    // first.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto future = promise->get_future();
    direct_upload_put(
        file, intent, size, std::move(progress),
        [promise](std::expected<void, std::string> r) { promise->set_value(std::move(r)); },
        options(stall));
    return wait_for(future, 20s);
  }

  // Runs an API function that finishes through a callback. T must be written out by the caller
  // because it appears only in the result and cannot be deduced; start receives the finished
  // callback and passes it on as the last argument.
  template <typename T, typename Start>
  std::expected<T, std::string> call(Start start) {
    auto promise = std::make_shared<std::promise<std::expected<T, std::string>>>();
    auto future = promise->get_future();
    start([promise](std::expected<T, std::string> r) { promise->set_value(std::move(r)); });
    return wait_for(future);
  }

  // Picks the uploads out of everything the server saw, so API calls do not disturb the counts.
  std::vector<fakes::FakeRequest> puts() const {
    std::vector<fakes::FakeRequest> out;
    for (auto& r : server.requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  // Counts the headers of one name, ignoring ASCII case. A lookup by name yields one value and
  // would not show that a header was sent twice.
  static std::size_t header_count(const fakes::FakeRequest& r, std::string_view name) {
    std::size_t n = 0;
    for (const auto& [k, v] : r.headers) n += base::ascii_lower(k) == base::ascii_lower(name);
    return n;
  }
};

TEST_F(UploadProtocol, IntentPutAndCompletionInOrderWithTheSignedAddressAlone) {
  auto session = sign_in();
  secrets.emplace_back(kSignature);
  server.script(fakes::Rule{
      "POST", "/v1/uploads", {json_answer(201, intent_json(signed_url(), "[]"))}, false});
  server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, false});
  server.script(fakes::Rule{
      "POST",
      fmt::format("/v1/uploads/{}/complete", kUploadId),
      {json_answer(200, fmt::format(R"({{"upload_id":"{}","status":"committed"}})", kUploadId))},
      false});

  // The size is odd, so a read size that is a larger power of two cannot divide it and the last
  // piece would come up short. The request below must declare the same number.
  auto file = write_file("clip.mp4", 300'001);
  records::UploadIntentRequest request;
  request.content_type = "video/mp4";
  request.size_bytes = 300'001;
  auto intent = call<records::UploadIntentResponse>(
      [&](auto done) { create_upload_intent(*auth, request, std::move(done)); });
  ASSERT_TRUE(intent) << intent.error();
  EXPECT_EQ(intent->upload_url, signed_url());

  ProgressLog progress;
  auto sent = put(file, *intent, 300'001, progress.sink());
  ASSERT_TRUE(sent) << sent.error();
  auto completed = call<records::CompleteUploadResponse>(
      [&](auto done) { complete_upload(*auth, intent->upload_id, std::move(done)); });
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->status, records::UploadStatus::Committed);

  // Exactly three requests, in the order intent, PUT, completion. The indexes below rely on this,
  // and on the sign-in leaving nothing in this log.
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, records::request_body(request));
  EXPECT_EQ(log[0].header("Authorization"), "Bearer " + session.access_token);
  const auto& put_seen = log[1];
  EXPECT_EQ(put_seen.method, "PUT");
  EXPECT_EQ(put_seen.query, "sig=" + std::string(kSignature));
  // The signature in the query is what authorizes the PUT. The bearer token and the client version
  // header belong to the API calls and must not reach the storage address.
  EXPECT_FALSE(put_seen.header("Authorization"));
  EXPECT_FALSE(put_seen.header("x-torvex-client-version"));
  // Without this header the body is not held back for an interim 100 Continue answer.
  EXPECT_FALSE(put_seen.header("Expect"));
  EXPECT_EQ(header_count(put_seen, "Content-Type"), 1u);
  EXPECT_EQ(put_seen.header("Content-Type"), "video/mp4");
  EXPECT_EQ(header_count(put_seen, "Content-Length"), 1u);
  EXPECT_EQ(put_seen.header("Content-Length"), "300001");
  std::string expected(300'001, '\0');
  fakes::pattern_fill(3, expected);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300,001-byte strings on a
  // mismatch.
  EXPECT_TRUE(put_seen.body == expected);
  EXPECT_EQ(log[2].path, fmt::format("/v1/uploads/{}/complete", kUploadId));
  EXPECT_TRUE(log[2].body.empty());

  // Guards front and back below, which are undefined on an empty vector.
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 300'001}));
  EXPECT_EQ(progress.calls.back(), (std::pair<std::uint64_t, std::uint64_t>{300'001, 300'001}));
  // Progress never runs backwards and advances by at most one read at a time. The counts are
  // unsigned, so a step back would wrap to a huge difference and fail the second check as well.
  for (std::size_t i = 1; i < progress.calls.size(); ++i) {
    EXPECT_GE(progress.calls[i].first, progress.calls[i - 1].first);
    EXPECT_LE(progress.calls[i].first - progress.calls[i - 1].first, http::kUploadReadSize);
  }
}

TEST_F(UploadProtocol, RequiredHeadersAreCheckedBeforeAnyByteAndSentOnce) {
  auto file = write_file("clip.mp4", 5000);
  // The cases are filled by position, so the order of these members matters. The last two default
  // to what the client sends when the intent names no such header: video/mp4 and the declared size
  // of 5000.
  struct Case {
    const char* name;
    std::vector<records::RequiredHeader> required;
    std::string error;  // empty: the PUT goes
    std::string content_type = "video/mp4";
    std::string content_length = "5000";
  };
  const std::string bad_name = "invalid upload header name from API: invalid HTTP header name";
  const std::string bad_value =
      "invalid upload header value from API: failed to parse header value";
  // A tab is accepted inside a value while LF, CR and DEL are refused; an LF let through in
  // "a\nInjected: 1" would start a header line of its own. A Content-Length from the API passes
  // when it equals the file size and replaces the default instead of joining it, but 4999 against
  // 5000 bytes is refused.
  const Case cases[] = {
      {"none: the defaults", {}, ""},
      {"type of any case", {{"CONTENT-TYPE", "image/jpeg"}}, "", "image/jpeg"},
      {"length as given", {{"content-length", "5000"}, {"x-amz-acl", "private"}}, ""},
      {"tab inside a value", {{"x-meta", "a\tb"}}, ""},
      {"name with a space", {{"x meta", "1"}}, bad_name},
      {"empty name", {{"", "1"}}, bad_name},
      {"value with LF", {{"x-meta", "a\nInjected: 1"}}, bad_value},
      {"value with CR", {{"x-meta", "a\r"}}, bad_value},
      {"value with DEL", {{"x-meta", "a\x7f"}}, bad_value},
      {"length unlike the file",
       {{"Content-Length", "4999"}},
       "invalid upload header value from API: Content-Length 4999 differs from the file's "
       "5000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that the count of PUTs belongs to this case alone.
    server.reset();
    server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, false});
    auto result = put(file, intent_for(signed_url(), c.required), 5000);
    auto seen = puts();
    // A refused header must stop the upload before the request: the exact text comes back and the
    // server has seen no PUT.
    if (!c.error.empty()) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(header_count(seen[0], "Content-Type"), 1u);
    EXPECT_EQ(seen[0].header("Content-Type"), c.content_type);
    EXPECT_EQ(header_count(seen[0], "Content-Length"), 1u);
    EXPECT_EQ(seen[0].header("Content-Length"), c.content_length);
    EXPECT_EQ(seen[0].body.size(), 5000u);
    // Every required header arrives with its value unchanged, including those the client has no
    // default for, such as x-amz-acl.
    for (const auto& [name, value] : c.required) EXPECT_EQ(seen[0].header(name), value);
  }
}

TEST_F(UploadProtocol, FailedPutsNameStatusOrTransportButNeverTheQuery) {
  secrets.emplace_back(kSignature);
  auto file = write_file("clip.mp4", 2048);
  auto tls_dir = home.root() / "tls";
  std::filesystem::create_directories(tls_dir);
  auto [cert, key] = fakes::make_self_signed(tls_dir.string());
  // A second server with a self-signed certificate the client has no reason to trust. The
  // handshake has to fail, so its request log must still be empty at the end.
  fakes::FakeServer tls(fakes::FakeOptions{cert, key});
  // The target of the file address below. It is never created here, so finding it afterwards would
  // mean that the PUT had written to the local disk.
  auto written_by_file_url = home.root() / "written.mp4";
  const std::string query = "?sig=" + std::string(kSignature);

  // Either exact or prefix is set; a non-empty exact wins. Without an answer no rule is scripted,
  // because the upload should fail before it reaches the plain server.
  struct Case {
    const char* name;
    std::string url;
    std::optional<fakes::Answer> answer;
    std::string exact;   // the whole text, or
    std::string prefix;  // its beginning
  };
  // A status failure reads as code, phrase, colon and body, so 403 with "expired" gives "403
  // Forbidden: expired", and an empty body leaves the text ending in a colon and a space. Refused
  // addresses have a fixed reason. For a closed port or an untrusted certificate only the
  // beginning is checked, since the rest depends on the transport.
  const Case cases[] = {
      {"403 with its body", signed_url(), plain_answer(403, "expired"),
       "cloud upload failed with 403 Forbidden: expired", ""},
      {"a code without a phrase", signed_url(), plain_answer(599),
       "cloud upload failed with 599 <unknown status code>: ", ""},
      {"5xx", signed_url(), plain_answer(503, "busy"),
       "cloud upload failed with 503 Service Unavailable: busy", ""},
      {"no redirect for a streamed body", signed_url(),
       [] {
         // The redirect carries a Location, so the client has somewhere to go, yet it must report
         // the 307 as a failure. A body streamed from a file cannot simply be sent a second time.
         auto a = plain_answer(307);
         a.headers = {{"Location", "/elsewhere"}};
         return a;
       }(),
       "cloud upload failed with 307 Temporary Redirect: ", ""},
      {"file address", "file://" + written_by_file_url.string() + query, std::nullopt, "",
       "cloud upload failed: address refused (scheme not allowed)"},
      {"ftp address", "ftp://203.0.113.1/c1.mp4" + query, std::nullopt, "",
       "cloud upload failed: address refused (scheme not allowed)"},
      {"plain http off this machine", "http://203.0.113.1/c1.mp4" + query, std::nullopt, "",
       "cloud upload failed: address refused (plain http off this machine)"},
      {"nobody listening",
       fmt::format("http://127.0.0.1:{}/c1.mp4{}", test_support::closed_port(), query),
       std::nullopt, "", "cloud upload failed: "},
      {"untrusted certificate", tls.url("/objects/c1.mp4") + query, std::nullopt, "",
       "cloud upload failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    if (c.answer) server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {*c.answer}, false});
    auto result = put(file, intent_for(c.url), 2048);
    ASSERT_FALSE(result);
    if (!c.exact.empty()) {
      EXPECT_EQ(result.error(), c.exact);
    } else {
      EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    }
    // Checked for every case, since a transport error could otherwise quote the whole address with
    // its query.
    EXPECT_EQ(result.error().find(kSignature), std::string::npos) << result.error();
  }
  EXPECT_FALSE(std::filesystem::exists(written_by_file_url));
  EXPECT_TRUE(tls.requests().empty());
}

TEST_F(UploadProtocol, LocalFilesThatVanishShrinkOrGrow) {
  server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, true});
  // The open fails before any transfer, so the text is that of the open, followed by the system's
  // reason, and not "cloud upload failed".
  auto missing = put(home.root() / "gone.mp4", intent_for(signed_url()), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "failed to open clip for upload: No such file or directory");

  // Shorter than measured: the body cannot be completed.
  auto short_file = write_file("short.mp4", 1000);
  // The request promises 9000 bytes and the file ends after 1000, so 8000 can never be sent and
  // the upload has to end in an error.
  auto shrunk = put(short_file, intent_for(signed_url()), 9000);
  ASSERT_FALSE(shrunk);
  EXPECT_TRUE(shrunk.error().starts_with("cloud upload failed: ")) << shrunk.error();

  // A directory can be opened for reading on Linux and fails only at the first read, which is why
  // the expected text is that of the transfer and not that of the open.
  auto dir = home.root() / "folder.mp4";
  std::filesystem::create_directories(dir);
  auto folder = put(dir, intent_for(signed_url()), 100);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("cloud upload failed: ")) << folder.error();

  // Grown since it was measured: exactly the measured bytes go, and the
  // progress never passes the total.
  auto grown = write_file("grown.mp4", 50'000);
  ProgressLog progress;
  // Drops the requests of the failed uploads above, so that puts() finds the single one checked
  // below.
  server.reset();
  server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, false});
  // Declares 20,000 of the 50,000 bytes. The declared size governs the Content-Length, the body
  // and the progress total alike; the remaining 30,000 bytes are left unsent.
  ASSERT_TRUE(put(grown, intent_for(signed_url()), 20'000, progress.sink()));
  auto seen = puts();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Content-Length"), "20000");
  EXPECT_EQ(seen[0].body.size(), 20'000u);
  for (const auto& [done, total] : progress.calls) {
    EXPECT_EQ(total, 20'000u);
    EXPECT_LE(done, total);
  }
  EXPECT_EQ(progress.calls.back().first, 20'000u);

  // An upload of no bytes succeeds and still reports (0, 0), so whoever shows the progress must be
  // ready for a total of zero.
  auto empty = write_file("empty.mp4", 0);
  ProgressLog none;
  server.reset();
  server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, false});
  ASSERT_TRUE(put(empty, intent_for(signed_url()), 0, none.sink()));
  ASSERT_FALSE(none.calls.empty());
  EXPECT_EQ(none.calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

using test_support::kUnderAddressSanitizer;
using test_support::status_kib;

TEST_F(UploadProtocol, AGibibyteGoesUpInFileSizedPiecesWithoutGrowingMemory) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's quarantine holds freed memory";
  // The server hashes and drops the body, so only the client's memory shows.
  server.discard_bodies("/objects/");
  server.script(fakes::Rule{"PUT", "/objects/c1.mp4", {plain_answer(200)}, false});
  constexpr std::uint64_t kSize = 1ull << 30;
  auto sparse = home.root() / "sparse.mp4";
  // Created empty and then extended, the file reads as zeros and, where the file system supports
  // holes, takes almost no disk space. The digest below depends on those zeros.
  std::ofstream(sparse, std::ios::binary).close();
  std::filesystem::resize_file(sparse, kSize);

  // The peak restarts from the current resident size.
  const auto before = test_support::reset_peak_rss();
  auto result = put(sparse, intent_for(signed_url()), kSize);
  // Read straight after the upload, before the checks allocate anything. VmHWM is the highest
  // resident size of the process in KiB, so a short spike during the upload counts too.
  const auto peak = status_kib("VmHWM");
  ASSERT_TRUE(result) << result.error();
  // The limit is 32 × 1024 KiB, or 32 MiB: a thirty-second of the file. Buffering the whole body
  // anywhere in the client would exceed it many times over.
  EXPECT_LT(peak - before, 32u * 1024) << "KiB before " << before << ", peak " << peak;
  auto seen = puts();
  ASSERT_EQ(seen.size(), 1u);
  // The body itself was dropped, so its byte count and digest stand in for it and show that all of
  // it arrived, in order.
  ASSERT_TRUE(seen[0].discarded);
  EXPECT_EQ(seen[0].discarded->bytes, kSize);
  EXPECT_EQ(seen[0].discarded->sha256,
            "49bc20df15e412a64472421e13fe86ff1c5165e18b2afccf160d4dc19fe68a14");  // 1 GiB of zeros
}

// A peer that accepts and never reads: the socket buffers fill and no byte
// moves, as with a stalled storage host.
class DeafListener {
 public:
  // Listens but never accepts. The kernel completes the handshake from the backlog, so the client
  // connects normally and begins to send, and the connection timeout plays no part.
  DeafListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer, set before listen so that incoming connections inherit it, fills
    // after little data.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    // The address was bound with port 0, which lets the kernel choose a free port; this call reads
    // the chosen one back.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~DeafListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(UploadProtocol, AStalledPeerEndsTheUploadAfterTheStallWindow) {
  DeafListener deaf;
  // 24 << 20 is 25,165,824 bytes, meant to be more than the socket buffers on both sides can
  // absorb, so that sending has to stop midway.
  auto file = write_file("big.mp4", 24 << 20);
  auto started = std::chrono::steady_clock::now();
  auto result = put(file, intent_for(fmt::format("http://127.0.0.1:{}/c1.mp4", deaf.port())),
                    24 << 20, {}, 1s);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("cloud upload failed: ")) << result.error();
  // The upload lasts at least the 1 s window and ends before 4 s. That is below both the 5 s
  // connect timeout and the 20 s wait in put, so neither of those can be what ended it.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
}

TEST_F(UploadProtocol, TheCloseIsLoggedAndItsFailureOnlyReachesStandardError) {
  sign_in();
  auto intent = intent_for(signed_url());
  std::string completion = fmt::format("/v1/uploads/{}/complete", kUploadId);
  // One route with two answers, used in turn: the first close gets the 200, the second the 500.
  server.script(fakes::Rule{
      "POST",
      completion,
      {json_answer(200, fmt::format(R"({{"upload_id":"{}","status":"failed","failure_reason":)"
                                    R"("bytes never arrived"}})",
                                    kUploadId)),
       json_answer(500, R"({"error":"boom"})")},
      false});
  // The completion callback takes no argument, so a caller cannot learn from it whether the close
  // worked. That is why the checks below look at the log and at standard error.
  auto close = [&] {
    std::promise<void> closed;
    close_failed_upload_intent(*auth, intent, "library direct upload failed",
                               [&] { closed.set_value(); });
    // The callback may already have run by now; the shared state keeps the result, so the future
    // is ready at once.
    auto f = closed.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  };
  close();
  // The fallback text turns a missing event into a readable mismatch in the comparison.
  auto field = [&](std::string_view message, std::string_view name) {
    return logs.field(message, name).value_or("<no such event>");
  };
  EXPECT_EQ(field("attempting to close failed upload intent", "reason"),
            "library direct upload failed");
  EXPECT_EQ(field("attempting to close failed upload intent", "key"), "library/u1/c1.mp4");
  // The service answered "failed" in lower case; the log writes the status as "Failed".
  EXPECT_EQ(field("closed failed upload intent", "status"), "Failed");
  EXPECT_EQ(logs.find("closed failed upload intent").at(0).target, kCloudLogTarget);

  ::testing::internal::CaptureStderr();
  // Capturing starts just before the second close, so the captured text belongs to the 500 answer.
  // The match stops after "error=" because the rest varies with the failure.
  close();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(field("failed to close upload intent after direct upload failure", "key"),
            "library/u1/c1.mp4");
  EXPECT_TRUE(auth::testing::has_line_starting(
      err, fmt::format("failed to close upload intent after upload failure; upload_id={}; "
                       "key=library/u1/c1.mp4; error=",
                       kUploadId)))
      << err;
  // Two closes made two requests, so the 500 was not retried.
  EXPECT_EQ(count("POST", completion), 2u);
}

TEST_F(UploadProtocol, ApiRefusalsKeepTheRequestPathsTexts) {
  records::UploadIntentRequest request;
  request.content_type = "video/mp4";
  // Asked before sign_in, so the refusal comes from the client itself, and the empty request log
  // confirms that nothing was sent.
  auto signed_out = call<records::UploadIntentResponse>(
      [&](auto done) { create_upload_intent(*auth, request, std::move(done)); });
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "You're not signed in.");
  EXPECT_TRUE(server.requests().empty());

  sign_in();
  struct Case {
    const char* name;
    fakes::Answer answer;
    std::string error;
  };
  // A 426 answer yields the code upgrade_required, not the message in its body. An empty error
  // means that only the failure counts, whatever its wording: first for a body with nothing but
  // upload_id, then for a header entry that has a name but no value.
  const Case cases[] = {
      {"upgrade", json_answer(426, R"({"error":"upgrade required"})"), "upgrade_required"},
      {"missing keys", json_answer(200, R"({"upload_id":")" + std::string(kUploadId) + R"("})"),
       ""},
      {"headers of the wrong shape",
       json_answer(200, intent_json(signed_url(), R"([["content-type"]])")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.script(fakes::Rule{"POST", "/v1/uploads", {c.answer}, false});
    auto answer = call<records::UploadIntentResponse>(
        [&](auto done) { create_upload_intent(*auth, request, std::move(done)); });
    ASSERT_FALSE(answer);
    if (!c.error.empty()) {
      EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_TRUE(puts().empty());
  }
}

TEST_F(UploadProtocol, InspectionNamesTheProbesFault) {
  // A clip with its movie box first, cut short inside its media data.
  const auto cut = home.root() / "cut.mp4";
  // Needs ffmpeg on the path. The faststart flag moves the movie box to the front; by default it
  // is written after the media data, and the cut below would remove it.
  const auto made = test_support::run_command(fmt::format(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 30 -c:v "
      "libx264 -preset ultrafast -movflags +faststart '{}'",
      cut.string()));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  // Half the file keeps the leading movie box, which describes samples that are no longer there.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
  // The first file holds 100 patterned bytes and is no MP4 at all, so its empty fault leaves only
  // the common prefix to check. The cut file must also name the truncation directly after that
  // prefix.
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {write_file("not-an-mp4.mp4", 100), ""},
      {cut, "muxing unsupported for truncated MP4: "},
  };
  for (const auto& [file, fault] : cases) {
    auto result = call<adapters::recording::muxer::Mp4VideoSummary>([&](auto done) {
      inspect_upload_video_metadata(
          file, [this](std::function<void()> task) { runtime.spawn_blocking(std::move(task)); },
          std::move(done));
    });
    ASSERT_FALSE(result) << file;
    EXPECT_TRUE(result.error().starts_with("failed to inspect upload video metadata: " + fault))
        << result.error();
  }
}

}  // namespace
}  // namespace torvex::commands::cloud
