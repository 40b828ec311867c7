/*
 * Checks address rules, status texts and header lookup as plain function calls, with no server
 * involved. The address and status tests walk tables of inputs and expected texts, while the
 * header test works on one list from start to end. A new address or status case needs only another
 * row.
 */
#include <gtest/gtest.h>

#include "app/src/http/address_policy.h"
#include "app/src/http/message.h"

namespace torvex::http {
namespace {

TEST(AddressPolicy, AllowsHttpsAnywhereAndHttpOnlyOnLoopback) {
  struct Case {
    const char* url;
    bool allowed;
    const char* origin_or_error;  // origin when allowed, a piece of the error otherwise
  };
  const Case cases[] = {
      {"file:///etc/passwd", false, "scheme \"file\""},
      {"ftp://x", false, "scheme \"ftp\" host \"x\""},
      {"http://example.com", false, "scheme \"http\" host \"example.com\""},
      {"http://10.0.0.1", false, "host \"10.0.0.1\""},
      {"http://127.1.2.3:9", true, "http://127.1.2.3:9"},
      {"http://[::1]:9", true, "http://[::1]:9"},
      {"http://LOCALHOST:9", true, "http://LOCALHOST:9"},
      {"https://example.com/p?q=1", true, "https://example.com:443"},
      {"not a url", false, "malformed address"},
      {"http://127.0.0.1.example.com/", false, "malformed address"},
      {"http://localhost.example.com/", false, "plain http"},
      {"https:///nohost", false, "no host"},
  };
  for (const auto& c : cases) {
    auto target = check_address(c.url);
    EXPECT_EQ(target.has_value(), c.allowed) << c.url;
    if (target) {
      EXPECT_EQ(target->origin(), c.origin_or_error) << c.url;
    } else {
      // Only a piece of the error is compared, so its other wording may change without breaking a
      // row.
      EXPECT_NE(target.error().find(c.origin_or_error), std::string::npos)
          << c.url << ": " << target.error();
      // The refusal names scheme and host, never the rest of the address.
      EXPECT_EQ(target.error().find("passwd"), std::string::npos) << target.error();
    }
  }
  EXPECT_TRUE(check_address("http://127.0.0.1:5/")->loopback);
  // Being allowed and being loopback are separate answers: https passes for a public host.
  EXPECT_FALSE(check_address("https://example.com/")->loopback);
}

TEST(StatusText, CodeAndReasonOrUnknown) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{200, "200 OK"},
                        {426, "426 Upgrade Required"},
                        {503, "503 Service Unavailable"},
                        {599, "599 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

TEST(HeaderList, LooksUpCaseInsensitivelyAndKeepsRepeats) {
  HeaderList h{{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}};
  EXPECT_EQ(h.get("content-type"), "text/plain");
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.get_all("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  // A third spelling must replace both earlier ones. It also ends the validity of views taken from
  // the list before.
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  EXPECT_FALSE(h.get("Missing"));
}

}  // namespace
}  // namespace torvex::http
