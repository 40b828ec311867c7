#pragma once
// A scriptable HTTP peer on 127.0.0.1 for tests: answers per method and
// path (in order, or sticky), delays, holds until released, silence, cut or
// unframed bodies, optional TLS, and a log of every request. The same
// controls are reachable over HTTP under /__fake/ for shell checks.
// Owned by the test thread; the server runs on its own thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvex::fakes {

using Fields = std::vector<std::pair<std::string, std::string>>;

/// What is kept of a body read and dropped.
struct BodyDigest {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

/// A body the server wrote to a file: the handler renames the file to keep
/// it; whatever is left there after the answer is removed.
struct StoredBody {
  std::string file;
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex
};

struct FakeRequest {
  std::string method;
  std::string path;
  std::string query;  // without "?"
  Fields headers;
  std::string body;  // empty when discarded
  /// Set for a path under a `discard_bodies` prefix.
  std::optional<BodyDigest> discarded;
  /// Set for a path under a `store_bodies` prefix.
  std::optional<StoredBody> stored;

  /// First value of a header, names compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

enum class Framing { length, chunked, close };

/// Part of a file sent as the body, read in pieces while it goes out.
struct FileBody {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct Answer {
  int status = 200;
  Fields headers;
  std::string body;
  /// When non-zero, the body is this many bytes of `pattern_fill` instead.
  std::uint64_t generated = 0;
  /// When set, the body is these bytes of a file instead.
  std::optional<FileBody> file;
  std::chrono::milliseconds delay{0};
  bool hold = false;                         // waits for `release`
  bool silent = false;                       // reads the request, never answers
  std::optional<std::uint64_t> cut_after;    // closes after this many body bytes
  std::optional<std::uint64_t> stall_after;  // goes quiet after this many body bytes
  // The request side: after about this many of the request's body bytes the
  // server stops reading and never answers, or closes the connection.
  std::optional<std::uint64_t> read_stall_after;
  std::optional<std::uint64_t> read_cut_after;
  // After its hold or delay the model's handler answers instead (a hold in
  // front of a fake service's own route).
  bool then_handler = false;
  Framing framing = Framing::length;
};

/// A JSON body with its content type.
inline Answer json_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

/// Answers for one method and path (a path ending in "*" matches every path
/// it starts); each request takes the next one. Once they are used up a
/// sticky rule repeats its last, another one is dropped.
struct Rule {
  std::string method;
  std::string path;
  std::vector<Answer> answers;
  bool sticky = false;
};

/// Rules from the script form ({"method","path","answers":[...],"sticky"},
/// or an array of them); the error names what is malformed.
std::expected<std::vector<Rule>, std::string> parse_script(std::string_view json);

/// Answers what no rule covers (a fake service's model); nullopt is a 404.
using Handler = std::function<std::optional<Answer>(const FakeRequest&)>;

/// The bytes of a generated body, from `offset` on.
void pattern_fill(std::uint64_t offset, std::span<char> out);

/// One request as the log holds it: a JSON object on one line.
std::string log_line(const FakeRequest& request);

struct FakeOptions {
  /// PEM files; both set turns TLS on.
  std::string tls_cert;
  std::string tls_key;
  /// The port asked for; when it is taken, or 0, a free one.
  std::uint16_t port = 0;
  /// The /__fake/ controls and the request log; a long-running service
  /// turns both off (the controls let anyone script it, the log only grows).
  bool controls = true;
  /// Bodies read whole into memory larger than this are refused with 413.
  std::uint64_t body_limit = 1ull << 32;
};

/// Where a stored body goes, and how large it may be.
struct BodySink {
  std::string file;  // created new; removed when the body fails or is too large
  std::uint64_t max_bytes = 0;
};
/// Decides from a request's head where its body goes; an answer instead
/// refuses it unread (the connection closes after it).
using SinkChooser = std::function<std::expected<BodySink, Answer>(const FakeRequest& head)>;

class FakeServer {
 public:
  /// Listens on 127.0.0.1, a free port. Throws std::runtime_error when it
  /// cannot (bind, TLS files).
  explicit FakeServer(FakeOptions options = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT" (https with TLS) followed by `target`.
  std::string url(std::string_view target = "") const;

  void script(Rule rule);
  std::expected<void, std::string> script(std::string_view json);
  void set_handler(Handler handler);
  /// Bodies of requests whose path starts with `prefix` are read in pieces,
  /// counted and hashed, and dropped: a large upload costs no memory.
  void discard_bodies(std::string prefix);
  /// Bodies of requests whose path starts with `prefix` are written in
  /// pieces to the file `choose` names, counted and hashed; one over its
  /// bound is refused with 413 and nothing of it is kept.
  void store_bodies(std::string prefix, SinkChooser choose);

  /// Lets every held answer go.
  void release();
  std::size_t held() const;
  /// Waits until at least `count` answers are held.
  bool wait_held(std::size_t count, std::chrono::milliseconds timeout) const;

  std::vector<FakeRequest> requests() const;
  /// Waits until at least `count` requests were logged.
  bool wait_requests(std::size_t count, std::chrono::milliseconds timeout) const;
  /// Every request, one JSON line each.
  std::string log_jsonl() const;
  /// Drops the rules and the log and releases what is held.
  void reset();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Generates a self-signed certificate for localhost and 127.0.0.1 into
/// `dir` (openssl req); returns {cert, key}. Throws when openssl fails.
std::pair<std::string, std::string> make_self_signed(const std::string& dir);

/// Writes `port` to `path` whole (a temporary file renamed over it), so a
/// reader never sees half a number.
std::expected<void, std::string> write_port_file(const std::string& path, std::uint16_t port);

/// The main of a fake program: --port-file PATH (written once listening,
/// removed at exit; a stale one is removed first), --tls-cert, --tls-key.
/// `setup` installs the fake's model and returns it; the model goes before
/// the server. Runs until SIGTERM or SIGINT.
int run_fake_program(int argc, char** argv, std::string_view name,
                     const std::function<std::shared_ptr<void>(FakeServer&)>& setup);

}  // namespace torvex::fakes
