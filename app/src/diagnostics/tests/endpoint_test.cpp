/*
 * Checks parse_crash_endpoint against tables of accepted and rejected addresses, and
 * configured_crash_endpoint against the environment variable that overrides the build. An accepted
 * address must yield its key and a report URL with the key taken out and the project moved into
 * the path; a rejected one must yield an error with a fixed prefix. The environment test changes
 * process state through ScopedEnv, which puts the old value back when its scope ends.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/src/diagnostics/crash_endpoint.h"
#include "app/src/diagnostics/tests/test_support.h"

namespace torvex::diagnostics {
namespace {

// Thirty-two lower-case hex digits. The rejected table varies this form with upper-case letters
// and with only 16 digits.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(CrashEndpoint, AcceptedAddressesAndWhereReportsGo) {
  struct Case {
    std::string text;
    std::string url;
  };
  const std::string key(kKey);
  // Plain http occurs here with loopback hosts only: two addresses in 127.x.x.x, localhost and
  // [::1].
  const Case cases[] = {
      {"https://" + key + "@ingest.example.test/4507",
       "https://ingest.example.test/api/4507/report"},
      {"https://" + key + "@ingest.example.test:8443/1",
       "https://ingest.example.test:8443/api/1/report"},
      {"http://" + key + "@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/report"},
      {"http://" + key + "@127.255.3.4:9000/42", "http://127.255.3.4:9000/api/42/report"},
      {"http://" + key + "@localhost:9000/42", "http://localhost:9000/api/42/report"},
      {"http://" + key + "@[::1]:9000/42", "http://[::1]:9000/api/42/report"},
  };
  for (const auto& c : cases) {
    auto endpoint = parse_crash_endpoint(c.text);
    ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error();
    EXPECT_EQ(endpoint->key, kKey);
    EXPECT_EQ(endpoint->report_url(), c.url);
  }
}

TEST(CrashEndpoint, RejectedAddresses) {
  const std::string key(kKey);
  // Ports 0 and 65536 lie just outside the range 1 to 65535. Near the end, 127.0.0.1.example.test
  // merely begins like a loopback address and 127.0.0 has three parts instead of four, so neither
  // may use plain http.
  const std::string cases[] = {
      "",
      "not an address",
      "ftp://" + key + "@host/1",
      "HTTPS://" + key + "@host/1",
      "https://host/1",                                   // no key
      "https://0123456789ABCDEF0123456789ABCDEF@host/1",  // upper-case key
      "https://0123456789abcdef@host/1",                  // short key
      "https://" + key + ":secret@host/1",                // password part
      "https://" + key + "@host",                         // no project
      "https://" + key + "@host/",                        // empty project
      "https://" + key + "@host/abc",                     // project not numeric
      "https://" + key + "@host/1/extra",
      "https://" + key + "@host/1?x=1",
      "https://" + key + "@/1",  // no host
      "https://" + key + "@ho st/1",
      "https://" + key + "@host:0/1",
      "https://" + key + "@host:65536/1",
      "https://" + key + "@host:/1",
      "https://" + key + "@[::1/1",
      // Plain http leaves this machine only encrypted.
      "http://" + key + "@ingest.example.test/1",
      "http://" + key + "@10.0.0.1/1",
      "http://" + key + "@127.0.0.1.example.test/1",
      "http://" + key + "@127.0.0/1",
  };
  for (const auto& text : cases) {
    auto endpoint = parse_crash_endpoint(text);
    EXPECT_FALSE(endpoint) << text;
    // EXPECT_FALSE lets the test go on after a failure, so error() is read only if parsing really
    // failed.
    if (!endpoint) {
      EXPECT_TRUE(endpoint.error().starts_with("invalid crash-report endpoint: "));
    }
  }
}

TEST(CrashEndpoint, EnvironmentOverridesTheBuildSetting) {
  {
    testing::ScopedEnv env("TORVEX_CRASH_REPORT_ENDPOINT", "http://x");
    // The setting comes back unparsed: this value has no key, which the parser refuses.
    EXPECT_EQ(configured_crash_endpoint(), "http://x");
  }
  {
    // Set but empty: reporting off, whatever the build carries.
    testing::ScopedEnv env("TORVEX_CRASH_REPORT_ENDPOINT", "");
    EXPECT_EQ(configured_crash_endpoint(), "");
  }
  testing::ScopedEnv env("TORVEX_CRASH_REPORT_ENDPOINT", std::nullopt);
  // The default build carries no endpoint.
  EXPECT_EQ(configured_crash_endpoint(), "");
}

}  // namespace
}  // namespace torvex::diagnostics
