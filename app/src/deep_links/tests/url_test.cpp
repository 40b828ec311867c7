// Absolute URLs as the WHATWG standard serialises them for non-special schemes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/src/deep_links/url.h"

namespace torvex::deep_links {
namespace {

// Every row agrees with Node's `new URL(input).href` (null where it throws).
TEST(AbsoluteUrl, SerialisationTable) {
  // One row of the table: a raw link and the exact text serialize_absolute_url() must return for
  // it. No row goes through absolute_url_path(), so the path rules of the special schemes are not
  // exercised here.
  struct Case {
    const char* input;
    // An empty optional means that the input must be refused as a whole.
    std::optional<std::string> expected;
  };
  // The whitespace row depends on cleaning before parsing: the outer spaces are trimmed and the
  // inner tab and newline removed, so the path reads "callback". Port 99999 fails for exceeding
  // 65535, port 8a for its letter.
  const Case cases[] = {
      {"torvex://auth/callback?ticket=abc", "torvex://auth/callback?ticket=abc"},
      {"TORVEX://auth/callback?ticket=abc", "torvex://auth/callback?ticket=abc"},
      {"Torvex://AUTH/callback", "torvex://AUTH/callback"},  // opaque host keeps its case
      {"torvex://auth/callback?ticket=a b\"<>", "torvex://auth/callback?ticket=a%20b%22%3C%3E"},
      {"torvex://auth/callback?t=é", "torvex://auth/callback?t=%C3%A9"},
      {"torvex://auth/callback#frag?x", "torvex://auth/callback#frag?x"},
      {"torvex://auth/callback?x#a b", "torvex://auth/callback?x#a%20b"},
      {"  torvex://auth/ca\tll\nback  ", "torvex://auth/callback"},
      {"torvex://auth/a/../b/./c", "torvex://auth/b/c"},
      {"torvex://auth/a/..", "torvex://auth/"},
      {"torvex://auth/", "torvex://auth/"},
      {"torvex://auth", "torvex://auth"},
      {"torvex://auth/a b{}", "torvex://auth/a%20b%7B%7D"},
      {"torvex:auth/callback", "torvex:auth/callback"},
      {"torvex:/.//x", "torvex:/.//x"},
      {"torvex://user:pw@host:8080/p", "torvex://user:pw@host:8080/p"},
      {"torvex://host:/p", "torvex://host/p"},
      {"torvex://[::1]:5/p", "torvex://[::1]:5/p"},
      {"https://example.com/a", "https://example.com/a"},
      // Not absolute URLs.
      {"", std::nullopt},
      {"auth/callback", std::nullopt},
      {"1torvex://x", std::nullopt},
      {"tor vex://x", std::nullopt},
      {"torvex://ho st/", std::nullopt},
      {"torvex://host:99999/", std::nullopt},
      {"torvex://host:8a/", std::nullopt},
      {"torvex://[::1/", std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed input names the row that
    // failed.
    EXPECT_EQ(serialize_absolute_url(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace torvex::deep_links
