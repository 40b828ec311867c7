/*
 * Compiles ECMAScript patterns through one process-wide cache and runs them over the caller's
 * text. The public functions fetch their regex from that cache, and the two that return groups
 * share one copying step, so their results own their strings and may outlive the text. The lock
 * covers only the lookup and the insert; matching runs outside it.
 */
#include "tests/support/regex.h"

#include <map>
#include <mutex>
#include <regex>

namespace torvex::test_support {
namespace {

// Patterns are compiled once: some tests match thousands of lines.
const std::regex& compiled(std::string_view pattern) {
  static std::mutex mutex;
  static std::map<std::string, std::regex, std::less<>> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(pattern);
  if (it == cache.end())
    it = cache.emplace(std::string(pattern), std::regex(pattern.begin(), pattern.end())).first;
  // The reference stays valid after the lock is released: entries are never erased, and a map
  // insertion does not move existing nodes.
  return it->second;
}

std::vector<std::string> groups_of(const std::match_results<std::string_view::const_iterator>& m) {
  std::vector<std::string> groups;
  // A group that took no part in the match becomes an empty string, so indexes still follow the
  // pattern's group numbers.
  for (const auto& group : m) groups.emplace_back(group.str());
  return groups;
}

}  // namespace

bool regex_match(std::string_view text, std::string_view pattern) {
  return std::regex_match(text.begin(), text.end(), compiled(pattern));
}

std::optional<std::vector<std::string>> regex_groups(std::string_view text,
                                                     std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, compiled(pattern))) return std::nullopt;
  return groups_of(m);
}

std::optional<std::vector<std::string>> regex_search_groups(std::string_view text,
                                                            std::string_view pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, compiled(pattern))) return std::nullopt;
  return groups_of(m);
}

std::string regex_replace(std::string_view text, std::string_view pattern,
                          std::string_view replacement) {
  std::string out;
  std::regex_replace(std::back_inserter(out), text.begin(), text.end(), compiled(pattern),
                     std::string(replacement));
  return out;
}

}  // namespace torvex::test_support
