// Version order, the release manifest, the web address rule, package names
// and the relaunch's arguments.
#include <gtest/gtest.h>

#include "app/src/updater/manifest.h"
#include "app/src/updater/relaunch.h"
#include "app/src/updater/semver.h"

namespace torvex::updater {
namespace {

// Only neighbours are compared, so the list itself must stay sorted. It puts numeric identifiers
// in number order (beta.2 before beta.11), a pre-release before its release, and 0.10.0 after
// 0.9.0, which plain text order would get wrong.
TEST(Version, OrdersBySemanticPrecedence) {
  // Each is lower than the next.
  const char* ascending[] = {
      "0.8.0",      "0.8.1",        "0.9.0-alpha",   "0.9.0-alpha.1", "0.9.0-alpha.beta",
      "0.9.0-beta", "0.9.0-beta.2", "0.9.0-beta.11", "0.9.0-rc.1",    "0.9.0",
      "0.10.0",     "1.0.0",        "10.0.0"};
  // The bound is on i + 1 because the body reads that entry too: thirteen versions give twelve
  // comparisons.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_version(ascending[i]);
    auto b = parse_version(ascending[i + 1]);
    // This has to be an assertion that stops the test, since the next line dereferences both
    // results.
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // Build metadata after "+" takes no part in the comparison.
  EXPECT_EQ(*parse_version("1.2.3+build.5"), *parse_version("1.2.3"));
}

TEST(Version, RefusesWhatIsNotAVersion) {
  // The last entry, 99999999999999999999, is above the 64-bit maximum of 18446744073709551615, so
  // it has to be refused and not wrapped to a smaller number.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
        "1.2.3+", "1.2.3 ", " 1.2.3", "1.2.x", "1.2.3-a_b", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << "[" << bad << "]";
  }
}

TEST(Manifest, ReadsTheThreeKeysAndRefusesBadOnes) {
  // The unknown key "extra" is there to show that a manifest may carry more than the three keys
  // without being refused.
  auto good = parse_manifest(
      R"({"version":"0.9.0","url":"https://example.com/p/torvexd-0.9.0.tar.gz","signature":"s","extra":1})");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->version, "0.9.0");
  EXPECT_EQ(good->url, "https://example.com/p/torvexd-0.9.0.tar.gz");
  EXPECT_EQ(good->signature, "s");
  // Plain http passes for a loopback address; the same scheme with example.com is among the
  // refused cases below.
  EXPECT_TRUE(
      parse_manifest(R"({"version":"1.0.0","url":"http://127.0.0.1:9/p","signature":"s"})"));

  struct Case {
    const char* text;
    // A fragment to look for anywhere in the error, so a case need not spell out the parser's own
    // wording.
    const char* error;
  };
  const Case cases[] = {
      {"not json", "the release manifest is malformed: "},
      {"[]", "it is not an object"},
      {R"({"url":"https://a/p","signature":"s"})", "\"version\" must be a non-empty text"},
      {R"({"version":"0.9.0","signature":"s"})", "\"url\" must be a non-empty text"},
      {R"({"version":"0.9.0","url":"https://a/p"})", "\"signature\" must be a non-empty text"},
      {R"({"version":"0.9.0","url":"https://a/p","signature":""})", "\"signature\""},
      {R"({"version":9,"url":"https://a/p","signature":"s"})", "\"version\""},
      {R"({"version":"0.9","url":"https://a/p","signature":"s"})", "\"0.9\" is not a version"},
      {R"({"version":"0.9.0","url":"http://example.com/p","signature":"s"})",
       "plain http off this machine"},
      {R"({"version":"0.9.0","url":"file:///etc/passwd","signature":"s"})", "scheme not allowed"},
      {R"({"version":"0.9.0","url":"/relative","signature":"s"})", "malformed address"},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    // Whatever the cause, the error opens with the same prefix, and the fragment then tells which
    // check refused the text.
    EXPECT_TRUE(m.error().starts_with("the release manifest is malformed: ")) << m.error();
    EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
  }
}

TEST(WebBase, TakesAnOverrideThatIsNotBlankAndRefusesPlainHttpOffThisMachine) {
  struct Case {
    const char* override_url;
    const char* want;  // null: refused
  };
  const Case cases[] = {
      {"", "https://torvexd.app"},
      {"  ", "https://torvexd.app"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://localhost:1", "http://localhost:1"},
      {"https://staging.example.com", "https://staging.example.com"},
      {"http://staging.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    auto base = web_base(c.override_url, "https://torvexd.app");
    if (c.want) {
      ASSERT_TRUE(base) << c.override_url << ": " << base.error();
      EXPECT_EQ(*base, c.want);
    } else {
      EXPECT_FALSE(base) << c.override_url;
    }
  }
  EXPECT_EQ(manifest_url("http://127.0.0.1:1"), "http://127.0.0.1:1/releases/latest.json");
}

TEST(PackageName, IsThePlainLastPathPartOrPackage) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The updater joins this name to its version folder, so parts that are empty, start with a dot
  // or hold an escaped slash become "package". The query and fragment are cut off first.
  const Case cases[] = {
      {"https://a.example/r/torvexd-0.9.0.tar.gz?sig=1#x", "torvexd-0.9.0.tar.gz"},
      {"https://a.example/r/", "package"},
      {"https://a.example", "package"},
      {"https://a.example/r/..", "package"},
      {"https://a.example/r/.hidden", "package"},
      {"https://a.example/r/a%2F..%2Fb", "package"},
      {"https://a.example/r/name with space", "package"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_file_name(c.url), c.name) << c.url;
}

TEST(Relaunch, KeepsTheArgumentsButTheDeepLinks) {
  // "TORVEX:other" shows that the scheme is matched without regard to case, and "torvexd" that
  // sharing its first letters is not enough to be dropped.
  const std::vector<std::string> args = {"/opt/torvexd/torvex_desktop", "--minimized",
                                         "torvex://auth/callback?ticket=1", "TORVEX:other",
                                         "torvexd"};
  EXPECT_EQ(relaunch_arguments(args),
            (std::vector<std::string>{"/opt/torvexd/torvex_desktop", "--minimized", "torvexd"}));
}

}  // namespace
}  // namespace torvex::updater
