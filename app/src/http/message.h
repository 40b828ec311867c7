#pragma once
// What one HTTP transfer sends and what it gets back: the request, the
// response with its header list, and the failure of a transfer that got no
// usable answer. Plain values: no network library shows through.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace torvex::http {

/// Header fields in arrival order; names compare ASCII case-insensitively
/// and a name may appear several times (Set-Cookie).
class HeaderList {
 public:
  using Field = std::pair<std::string, std::string>;

  HeaderList() = default;
  HeaderList(std::initializer_list<Field> fields) : fields_(fields) {}

  void add(std::string name, std::string value);
  /// Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  /// The first value of `name`, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  /// Every value of `name`, in arrival order.
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

/// An upload body read in pieces: `read` fills the span and answers how many
/// bytes it wrote (0 only at the end), or a text naming why it cannot.
struct BodyReader {
  std::uint64_t length = 0;
  std::function<std::expected<std::size_t, std::string>(std::span<char>)> read;
};

/// Receives a streamed 2xx response body piece by piece; false aborts the
/// transfer. The transfer's result (success or failure) comes after the last
/// piece.
using ResponseSink = std::function<bool(std::string_view piece)>;

/// Ends a transfer early. Copies share one state; cancelling before the
/// transfer starts ends it as soon as it is started.
class Cancel {
 public:
  Cancel();
  void cancel() const;
  bool cancelled() const;

  /// Called by the client: `wake` runs once on cancel (at once when already
  /// cancelled). Replaces an earlier one.
  void on_cancel(std::function<void()> wake) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// Bytes per second that, held for `seconds`, abort the transfer as timed out.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds seconds{30};
};

struct Response;

/// A request deadline that never passes: transfers to signed addresses run
/// as long as bytes move (their low-speed limit ends a stall).
inline constexpr std::chrono::milliseconds kNoDeadline = std::chrono::milliseconds::max();

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  /// Bytes sent as they are, or a reader with its length.
  std::variant<std::string, BodyReader> body;
  /// The whole transfer, redirects included; kNoDeadline for none.
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<LowSpeedLimit> low_speed;
  /// No byte sent or received for this long ends the transfer as timed out
  /// (checked about once a second).
  std::optional<std::chrono::milliseconds> stall_timeout;
  /// Streams a 2xx body here instead of keeping it in the response.
  ResponseSink sink;
  /// With a sink: sees the 2xx answer's status and fields once, when they
  /// are complete and before any piece; false aborts the transfer.
  std::function<bool(const Response&)> sink_start;
  /// A kept body longer than this fails the transfer.
  std::optional<std::size_t> body_cap;
  /// Redirects are answers unless asked for; then at most 10 hops.
  bool follow_redirects = false;
  Cancel cancel;
};

struct Response {
  int status = 0;
  HeaderList headers;
  /// Empty when a sink took a 2xx body.
  std::string body;

  /// "200 OK"; an unknown code gives "599 <unknown status code>".
  std::string status_text() const;
  bool success() const { return status >= 200 && status < 300; }
};

enum class FailureKind {
  timeout,    // the deadline, a connect time-out or an OS time-out
  connect,    // refused, unresolved, unreachable
  tls,        // certificate or handshake
  cancelled,  // the request's Cancel
  other,
};
std::string_view failure_kind_text(FailureKind kind);

/// A transfer that got no usable answer. The description names at most the
/// scheme, host and port of the address: never its query or a header value.
struct Failure {
  FailureKind kind = FailureKind::other;
  std::string description;
  /// The status of an answer whose body broke off after its header.
  std::optional<int> status;
};

using Result = std::expected<Response, Failure>;

/// The status line's text for `code`: the code, a space and the reason
/// phrase, or the code and " <unknown status code>".
std::string status_text(int code);

}  // namespace torvex::http
