// The sign-in callback link: query decoding, ticket de-duplication and the
// three ways a link arrives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/src/deep_links/deep_links.h"
#include "app/src/deep_links/query.h"
#include "core/src/json/codec.h"
#include "core/src/log/log.h"

namespace torvex::deep_links {
namespace {

using records::OAuthCallbackPayload;

TEST(QueryDecode, Table) {
  struct Case {
    const char* raw;
    const char* decoded;
  };
  // Broken escapes such as "%2G", "x%4" and a lone "%" stay as they are. The byte FF is not valid
  // UTF-8 and becomes U+FFFD, while "%C3%A9" joins two bytes into one character.
  const Case cases[] = {
      {"a%20b+c", "a b c"}, {"%2G", "%2G"},          {"x%4", "x%4"},  {"%", "%"}, {"%41%6a", "Aj"},
      {"%2B+", "+ "},       {"%FF", "\xEF\xBF\xBD"}, {"%C3%A9", "é"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_query_value(c.raw), c.decoded) << c.raw;

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The empty piece between the two "&" vanishes, "b" gets an empty value, and "%74=%31" shows
  // that keys are decoded as well as values.
  EXPECT_EQ(collect_deep_link_query_pairs("a=1&&b&c=x=y&%74=%31"),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"t", "1"}}));
  EXPECT_EQ(collect_deep_link_query_pairs(""), Pairs{});
}

TEST(FindDeepLinkArg, FirstLongEnoughTorvexArgument) {
  const std::vector<std::string> args = {
      "/usr/bin/torvex_desktop",         "torvex:/x",  "--minimized",
      "TORVEX://auth/callback?ticket=x", "torvex://a", "torvex://b"};
  EXPECT_EQ(find_deep_link_arg(args), "torvex://a");
  EXPECT_EQ(find_deep_link_arg(std::vector<std::string>{"prog"}), std::nullopt);
}

class DeepLinksTest : public ::testing::Test {
 protected:
  // accept_callback stays unset, so these tests pass every callback on to the ticket check. The
  // lambdas use members declared further down, which works because they run only after the fixture
  // is built.
  DeepLinks links{Targets{
      .emit_when_ready = [this](const OAuthCallbackPayload& p) { emitted.push_back(p); },
      .show_main_window = [this] { ++shown; },
      .announce = {},
  }};
  std::vector<OAuthCallbackPayload> emitted;
  int shown = 0;
};

TEST_F(DeepLinksTest, CallbackLinksAndTheirQueries) {
  struct Case {
    const char* link;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
  };
  // One DeepLinks object serves all the rows, so the delivered tickets must differ; a reused one
  // would be dropped as a repeat.
  const Case cases[] = {
      {"torvex://auth/callback?ticket=t1", "t1", std::nullopt},
      {"torvex://auth/callback/?error=access%20denied", std::nullopt, "access denied"},
      {"torvex://auth/callback//??ticket=t2&error=e&other=1", "t2", "e"},
      {"torvex://auth/callback?ticket=first&ticket=second", "second", std::nullopt},
      {"torvex://auth/callback", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    emitted.clear();
    shown = 0;
    links.handle_deep_link(c.link);
    ASSERT_EQ(emitted.size(), 1u) << c.link;
    EXPECT_EQ(emitted[0], (OAuthCallbackPayload{c.ticket, c.error})) << c.link;
    EXPECT_EQ(shown, 1) << c.link;
  }
}

TEST_F(DeepLinksTest, OtherLinksAreIgnoredWithADebugLine) {
  // A direct call does not normalise the link, so capitals in the host or path are enough to miss
  // the prefix.
  for (const char* link :
       {"torvex://settings", "torvex://AUTH/callback?ticket=x", "torvex://auth/Callback"}) {
    log::Capture cap;
    links.handle_deep_link(link);
    EXPECT_EQ(cap.field("ignoring non-auth torvex deep link", "url"), link);
  }
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(shown, 0);
}

TEST_F(DeepLinksTest, RepeatedTicketIsDroppedUntilEightOthersFollow) {
  links.handle_deep_link("torvex://auth/callback?ticket=t0");
  {
    log::Capture cap;
    links.handle_deep_link("torvex://auth/callback?ticket=t0");
    EXPECT_EQ(cap.find("ignoring a repeated OAuth deep link").size(), 1u);
  }
  EXPECT_EQ(emitted.size(), 1u);
  EXPECT_EQ(shown, 1);
  // With t0 this fills the list to its 8 places without pushing anything out.
  for (int i = 1; i <= 7; ++i) {
    links.handle_deep_link("torvex://auth/callback?ticket=t" + std::to_string(i));
  }
  links.handle_deep_link("torvex://auth/callback?ticket=t0");  // still among the last 8
  // t0 to t7 were delivered once each, and the second and third t0 were dropped.
  EXPECT_EQ(emitted.size(), 8u);
  links.handle_deep_link("torvex://auth/callback?ticket=t8");
  links.handle_deep_link("torvex://auth/callback?ticket=t0");  // pushed out by t8
  // Both t8 and the returning t0 were delivered, which takes the count from 8 to 10.
  EXPECT_EQ(emitted.size(), 10u);
  // A callback without a ticket is never de-duplicated.
  links.handle_deep_link("torvex://auth/callback?error=x");
  links.handle_deep_link("torvex://auth/callback?error=x");
  EXPECT_EQ(emitted.size(), 12u);
}

TEST_F(DeepLinksTest, PoisonedTicketListStillDelivers) {
  links.handle_deep_link("torvex://auth/callback?ticket=t");
  links.poison_recent_tickets_for_test();
  // The same ticket would be dropped with a working list; here it has to arrive a second time.
  links.handle_deep_link("torvex://auth/callback?ticket=t");
  EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(DeepLinksTest, ServiceEventTakesOnlyWhollyValidArrays) {
  // The capital scheme is accepted on this path because the URL is serialised before the prefix is
  // compared.
  links.on_deep_link_event(
      R"(["TORVEX://auth/callback?ticket=a b","torvex://auth/callback?ticket=c"])");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].ticket, "a b");  // the space arrives encoded and is decoded again
  EXPECT_EQ(emitted[1].ticket, "c");
  // The first payload starts with a valid link, which proves that nothing is delivered before the
  // whole array has been checked. The others are a bare string, an array holding a number, cut-off
  // JSON and null.
  for (const char* payload : {R"(["torvex://auth/callback?ticket=z","not a url"])",
                              R"("torvex://auth/callback?ticket=z")", R"([5])", "[", "null"}) {
    log::Capture cap;
    links.on_deep_link_event(payload);
    EXPECT_TRUE(cap.events().empty()) << payload;
  }
  EXPECT_EQ(emitted.size(), 2u);
}

TEST_F(DeepLinksTest, ProcessArgumentsTakeOnlyTheFirstLinkAndNoCapitalScheme) {
  {
    log::Capture cap;
    links.handle_startup_deep_links(
        std::vector<std::string>{"prog", "TORVEX://auth/callback?ticket=up"});
    // No debug line appears either: the argument is not recognised as a link, so handle_deep_link
    // is never called.
    EXPECT_TRUE(cap.events().empty());
  }
  // Only the first of the two links is delivered, although both are valid callbacks.
  links.handle_startup_deep_links(std::vector<std::string>{
      "prog", "torvex://auth/callback?ticket=one", "torvex://auth/callback?ticket=two"});
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].ticket, "one");
}

TEST(DeepLinksSecondInstance, AnnouncesShowsThenHandlesItsArgument) {
  std::vector<std::string> order;
  DeepLinks links{Targets{
      .emit_when_ready = [&](const OAuthCallbackPayload&) { order.push_back("emit"); },
      .show_main_window = [&] { order.push_back("show"); },
      .announce = [&](std::span<const std::string>) { order.push_back("announce"); },
  }};
  links.handle_second_instance(std::vector<std::string>{"prog"}, "/tmp");
  // Without a link the service is still told and the window still shown, in that order.
  EXPECT_EQ(order, (std::vector<std::string>{"announce", "show"}));
  order.clear();
  links.handle_second_instance(std::vector<std::string>{"prog", "torvex://auth/callback?ticket=x"},
                               "/tmp");
  // The second "show" comes from handle_deep_link, after the event has been emitted.
  EXPECT_EQ(order, (std::vector<std::string>{"announce", "show", "emit", "show"}));
}

TEST(OAuthCallbackPayloadForm, BothKeysAlwaysWritten) {
  // An absent error is written as null, not left out, so a reader finds both keys.
  EXPECT_EQ(*json::to_text(OAuthCallbackPayload{"t", std::nullopt}),
            R"({"ticket":"t","error":null})");
}

}  // namespace
}  // namespace torvex::deep_links
