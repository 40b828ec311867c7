#pragma once
// The shell bridge: a loopback HTTP and WebSocket server through which the
// interface calls commands (/ipc/<name>), hears events (/events), loads
// local media (/asset), reaches the shell's own services (/service/<name>)
// and is itself served (/). Requests need the token
// (except the interface's own files), a Host naming the bridge, and no
// foreign Origin. Its connections run on the runtime's worker pool;
// `broadcast` may be called from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/bridge/asset_scope.h"
#include "app/src/bridge/peer_owner.h"
#include "app/src/bridge/runtime.h"
#include "app/src/dispatch/request.h"
#include "platform/clock/clock.h"

namespace torvex::bridge {

/// JSON bodies (and every body outside /ipc/) larger than this are refused
/// with 413.
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;
/// Raw (application/octet-stream) command bodies may be this large: a
/// rendered export arrives whole.
inline constexpr std::uint64_t kMaxRawBody = 4ULL * 1024 * 1024 * 1024;
/// A connection that moves no byte for this long is closed: a body or an
/// answer that keeps flowing has no time limit.
inline constexpr std::chrono::seconds kIdleTimeout{60};
/// A request head must be complete this soon after its connection opened or
/// its previous answer went out: an idle connection holds no place.
inline constexpr std::chrono::seconds kHeadTimeout{10};
/// How long a launch code stays good: a browser's start and first load,
/// which a cold start on a busy machine can stretch well past ten seconds.
inline constexpr std::chrono::seconds kLaunchCodeLife{60};

/// Each page gets an asset token of its own (GET /__asset-token). Once the
/// page's events socket names it (/events?...&asset=), it lasts while one of
/// that page's sockets is open; of the pages that never opened one, only
/// this many most recently served or used keep theirs.
inline constexpr std::size_t kMaxUnboundAssetTokens = 32;

struct BridgeOptions {
  /// 0: any free port.
  std::uint16_t port = 0;
  std::string token;
  /// Receives every command request; answers through its reply.
  std::function<void(dispatch::Request)> on_command;
  /// Given the bridge's origin, the content security policy to serve.
  std::function<std::string(std::string_view origin)> csp;
  std::shared_ptr<const AssetScope> scope;
  /// Times the launch codes; null: the process clock.
  std::shared_ptr<platform::clock::Clock> clock;
  /// The uid owning a client's socket; null: the kernel's socket tables.
  /// Connections of another user, or of an owner not found, are closed
  /// unanswered.
  std::function<std::optional<std::uint32_t>(const LoopbackPair&)> peer_owner;
  /// The two timeouts above (tests shorten them).
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds head_timeout = kHeadTimeout;
};

/// A test control of the shell (headless): answers the action's body.
// Runs on a bridge worker thread with the request body and query.
using ShellAction = std::function<dispatch::Outcome(std::string_view body, std::string_view query)>;

/// A shell service the page calls through /service/<name> (window, dialogs,
/// clipboard ...): answers the JSON arguments through `reply`, at once or
/// later. Called on a bridge worker thread; a service that touches the
/// window posts to the main thread and replies from there.
using Service = std::function<void(const json::Value& args, dispatch::Reply reply)>;

class Bridge {
 public:
  /// Binds 127.0.0.1:`port` and starts serving; a busy port or a bind
  /// failure is an error naming the port.
  static std::expected<std::unique_ptr<Bridge>, std::string> start(Runtime& runtime,
                                                                   BridgeOptions options);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  std::uint16_t port() const;
  /// "http://127.0.0.1:PORT/"
  std::string url() const;
  /// "http://127.0.0.1:PORT/__launch": what a browser's command line may
  /// carry. Each GET of it is redirected to the page with a fresh launch
  /// code in the address's fragment.
  std::string launch_url() const;

  /// Sends {"event":..,"payload":..} to every connected events socket.
  void broadcast(std::string_view event, std::string_view payload_json);
  std::size_t listener_count() const;

  /// A one-time code the page trades once for the token (POST /__token with
  /// "X-Launch-Code"), void after use or after kLaunchCodeLife: what a
  /// printed address may carry instead of the token.
  std::string issue_launch_code();

  /// Registers /shell/<name> (later issues add the window and tray ones).
  void add_shell_action(std::string name, ShellAction action);
  /// Registers /service/<name>, answered like /ipc (200 JSON, 400 text).
  void add_service(std::string name, Service service);

  /// Closes the listener and every connection.
  void stop();

  struct Shared;

 private:
  explicit Bridge(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace torvex::bridge
