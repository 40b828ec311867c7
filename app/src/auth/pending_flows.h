#pragma once
// The one browser flow (sign-in or account link) this process started and
// is waiting for. A start records it with a fresh state value that the
// service echoes in its callback link; only a link carrying that state is
// delivered, and only the ticket it brought can be exchanged. With a file
// it survives a restart (the browser may come back after the application
// was closed); the ticket is never written. Thread-safe.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"

namespace torvex::auth {

enum class FlowKind { SignIn, Link };

inline constexpr std::chrono::minutes kFlowLifetime{10};

class PendingFlows {
 public:
  /// `file` (empty: memory only) keeps the flow across a restart; one
  /// found there is taken up while unexpired.
  explicit PendingFlows(std::shared_ptr<platform::clock::Clock> clock,
                        std::filesystem::path file = {});

  /// 16 random bytes as 32 lower-case hex digits.
  static std::string new_state();

  /// Replaces any flow with this one.
  void begin(FlowKind kind, std::string provider, std::string state);
  /// Drops the flow of `state` (its browser could not be opened).
  void drop(std::string_view state);

  /// A callback link: whether it may be delivered. It must carry the state
  /// of an unexpired flow; its ticket is bound to that flow, and an error
  /// callback ends it.
  bool accept_callback(std::optional<std::string_view> state,
                       const std::optional<std::string>& ticket, bool has_error);

  /// Whether the flow of `kind` (and `provider`, when given) holds `ticket`.
  bool holds(FlowKind kind, std::optional<std::string_view> provider, std::string_view ticket);
  /// Ends the flow holding `ticket`, if it still is the pending one.
  void finish(std::string_view ticket);

 private:
  struct Flow {
    FlowKind kind;
    std::string provider;
    std::string state;
    platform::clock::SteadyTime expires;
    std::optional<std::string> ticket;
  };
  // Caller holds the mutex.
  void load();
  void store();
  void reset();

  std::shared_ptr<platform::clock::Clock> clock_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::optional<Flow> flow_;  // guarded by mutex_
};

}  // namespace torvex::auth
