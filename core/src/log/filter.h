#pragma once
// The process-wide event filter: a default level plus per-target-prefix
// levels, built from directives such as "info" or "info,torvex_core::x=trace".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/log/level.h"

namespace torvex::log {

/// Decides which events pass. Immutable once built; safe to share between
/// threads.
class Filter {
 public:
  /// Every target at INFO and above.
  Filter();
  /// Every target at `min_level` and above.
  explicit Filter(Level min_level);

  /// Parses a comma-separated list of directives, each a level or
  /// "<target prefix>=<level>". Empty items between commas are skipped; any
  /// other malformed item, or no directive at all, is an error (the caller
  /// then falls back to the default filter). When directives name targets
  /// but none is a bare level, targets that no directive names get nothing.
  static std::expected<Filter, std::string> parse(std::string_view directives);

  /// True when an event of `level` from `target` passes. The longest target
  /// prefix that matches decides; otherwise the bare level does.
  bool allows(Level level, std::string_view target) const;

  /// The most verbose level that any directive lets through: events below it
  /// are rejected without looking at the target.
  Level floor() const { return floor_; }
  /// True when some directive names a target, so `allows` must see it.
  bool by_target() const { return !targets_.empty(); }

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::optional<Level> default_level_;
  std::vector<Directive> targets_;  // longest prefix first
  Level floor_ = Level::Info;
};

}  // namespace torvex::log
