#include "core/src/log/filter.h"

#include <algorithm>

#include <fmt/format.h>

namespace torvex::log {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

// Targets are "::"-separated module paths; anything that could be a span or
// field selector of a richer syntax is refused rather than half-understood.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}' ||
           c == '"';
  });
}

}  // namespace

Filter::Filter() : Filter(Level::Info) {}

Filter::Filter(Level min_level) : default_level_(min_level), floor_(min_level) {}

std::expected<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter filter;
  filter.default_level_.reset();
  std::vector<Directive> targets;
  std::string_view rest = directives;
  while (true) {
    auto comma = rest.find(',');
    std::string_view item = trim(rest.substr(0, comma));
    if (!item.empty()) {
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level)
          return std::unexpected(fmt::format("invalid log filter directive \"{}\"", item));
        filter.default_level_ = *level;
      } else {
        std::string_view target = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (!level || !valid_target(target)) {
          return std::unexpected(fmt::format("invalid log filter directive \"{}\"", item));
        }
        // A later directive for the same target replaces the earlier one.
        std::erase_if(targets, [&](const Directive& d) { return d.target == target; });
        targets.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!filter.default_level_ && targets.empty()) {
    return std::unexpected(std::string("log filter holds no directive"));
  }
  // Order among equal lengths does not matter: two different prefixes of the
  // same length never both match one target.
  std::sort(targets.begin(), targets.end(), [](const Directive& a, const Directive& b) {
    return a.target.size() > b.target.size();
  });
  Level floor = filter.default_level_.value_or(Level::Error);
  for (const auto& d : targets) floor = std::min(floor, d.level);
  filter.targets_ = std::move(targets);
  filter.floor_ = floor;
  return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
  for (const auto& d : targets_) {
    if (target.starts_with(d.target)) return level >= d.level;
  }
  return default_level_ && level >= *default_level_;
}

}  // namespace torvex::log
