#pragma once
// One command request as the shell's bridge delivers it: name, payload (a
// parsed JSON value or raw body bytes), request headers and a reply channel
// that answers exactly once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/src/json/value.h"

namespace torvex::dispatch {

/// Request headers in arrival order; names compare ASCII case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// Raw body bytes of a media payload.
using RawBody = std::vector<std::uint8_t>;

/// What the command answers: JSON text on success, a plain error text on
/// failure.
struct Outcome {
  bool ok = false;
  std::string body;
  /// The body kept the reply and answers it later; nothing is sent now.
  bool deferred = false;
};

/// What a command body returns when it keeps its `Reply` (copied from the
/// request) and answers from a completion, so no worker waits meanwhile.
struct Deferred {};

/// The reply channel. Copies share one slot: the first resolve or reject is
/// delivered, later ones are dropped (and report false).
class Reply {
 public:
  using Sink = std::function<void(Outcome)>;
  explicit Reply(Sink sink);

  bool resolve(std::string json_text) const;
  bool reject(std::string message) const;
  bool answered() const;

  /// When the last copy goes away unanswered, the request is rejected with
  /// `text` instead of never hearing back.
  void reject_when_dropped(std::string text) const;

 private:
  struct Slot {
    Sink sink;
    std::atomic<bool> used{false};
    std::string dropped_text;
    ~Slot();
  };
  bool deliver(Outcome outcome) const;
  std::shared_ptr<Slot> slot_;
};

struct Request {
  std::string name;
  std::variant<json::Value, RawBody> payload;
  Headers headers;
  Reply reply;

  bool is_raw() const { return std::holds_alternative<RawBody>(payload); }
  /// The JSON payload, or nullptr for a raw body.
  const json::Value* json() const { return std::get_if<json::Value>(&payload); }
  /// The raw body, or nullptr for a JSON payload.
  const RawBody* raw() const { return std::get_if<RawBody>(&payload); }
};

}  // namespace torvex::dispatch
