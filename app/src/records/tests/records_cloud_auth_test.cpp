/*
 * Checks the account and sign-in messages exchanged with the cloud service and the texts shown
 * when a request fails. Request structs are turned into JSON by request_body and compared byte for
 * byte. Responses are read with json::from_text and mostly written back with json::to_text, so one
 * round trip exercises both the reader and the writer. For failed requests, server_message first
 * pulls a usable message out of the body, and error_status_text then chooses between that message
 * and a fixed text. The tests share only constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/src/records/cloud_auth.h"
#include "app/src/records/cloud_auth_errors.h"
#include "app/src/records/tests/records_test_support.h"

namespace torvex::records {
namespace {

using testing::FailsWith;

// The id is in upper case so that a reader which merely copied the text would not produce
// kUserOut. The negative bytes_used shows that the field is signed. The time is an array starting
// with year, day of the year, hour, minute and second, so 2026, 348 is 14 December 2026.
constexpr std::string_view kUser =
    R"({"id":"0190A6E2-7C3B-7D4E-8F00-0123456789AB","email":"a@b.c","bytes_used":-1,)"
    R"("created_at":[2026,348,6,4,33,0,0,0,0]})";
constexpr std::string_view kUserOut =
    R"({"id":"0190a6e2-7c3b-7d4e-8f00-0123456789ab","email":"a@b.c","bytes_used":-1,)"
    R"("created_at":[2026,348,6,4,33,0,0,0,0]})";

// Edits a fresh parse of kUser, replacing the key or adding it if absent. The value is JSON text,
// so a string has to bring its own quotes.
std::string user_with(std::string_view key, std::string_view value) {
  json::Value v = *json::parse(kUser);
  v[key] = *json::parse(value);
  return json::write(v);
}

TEST(RecordsCloudAuth, RequestBodiesAreCompactInTableOrder) {
  // Only two values are given here, yet device_name appears in the body: callers do not have to
  // supply it.
  EXPECT_EQ(request_body(CredentialsRequest{"a@b.c", "pw"}),
            R"({"email":"a@b.c","password":"pw","device_name":"Torvexd Desktop"})");
  // An absent email is written as null and its key is kept.
  EXPECT_EQ(request_body(OAuthExchangeRequest{"tkt", std::nullopt}),
            R"({"ticket":"tkt","email":null,"device_name":"Torvexd Desktop"})");
  EXPECT_EQ(request_body(RefreshRequest{"r\"1"}), R"({"refresh_token":"r\"1"})");
  EXPECT_EQ(request_body(ConnectionExchangeRequest{"t"}), R"({"ticket":"t"})");
  EXPECT_EQ(request_body(AccountDeletionRequest{"a@b.c"}), R"({"confirm_email":"a@b.c"})");
}

TEST(RecordsCloudAuth, ProviderSignInBodyTrimsAndDropsABlankEmail) {
  struct Case {
    std::optional<std::string_view> email;
    std::string body;
  };
  // Both fields are trimmed, so "  tk\n" becomes "tk". An email that is blank after trimming gives
  // the same body as no email, while the letter case of a real one is kept.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"ticket":"tk","email":null,"device_name":"Torvexd Desktop"})"},
      {" \t ", R"({"ticket":"tk","email":null,"device_name":"Torvexd Desktop"})"},
      {" A@B.c ", R"({"ticket":"tk","email":"A@B.c","device_name":"Torvexd Desktop"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_body(oauth_exchange_request("  tk\n", c.email)), c.body);
  }
}

TEST(RecordsCloudAuth, UserIdReachesTheInterfaceInCanonicalForm) {
  // Upper case, no hyphens, braces and the urn:uuid: prefix are all accepted on input and come out
  // as the same lower-case hyphenated text.
  const std::vector<std::string> spellings = {
      "0190A6E2-7C3B-7D4E-8F00-0123456789AB", "0190a6e27c3b7d4e8f000123456789ab",
      "{0190a6e2-7c3b-7d4e-8f00-0123456789ab}", "urn:uuid:0190a6e2-7c3b-7d4e-8f00-0123456789ab"};
  for (const auto& id : spellings) {
    auto user = json::from_text<UserResponse>(user_with("id", "\"" + id + "\""));
    ASSERT_TRUE(user) << id << ": " << user.error();
    EXPECT_EQ(*json::to_text(*user), kUserOut) << id;
  }
}

TEST(RecordsCloudAuth, UserResponseRejectsBadValues) {
  struct Case {
    std::string key;
    std::string value;
    std::string error_prefix;
  };
  // A number with a fraction or an exponent counts as floating point even when its value is whole,
  // so 1e3 is refused and reported as 1000.0. 9223372036854775808 is 2^63, one above the largest
  // signed 64-bit value; it is still an integer, so the error speaks of its value and not its
  // type.
  const std::vector<Case> cases = {
      {"bytes_used", "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"bytes_used", "1e3", "invalid type: floating point `1000.0`, expected i64"},
      {"bytes_used", "9223372036854775808",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"id", "12", "invalid type: integer `12`, expected a formatted UUID string"},
      {"id", "\"0190a6e2\"", "UUID parsing failed: "},
      {"created_at", "\"2026-12-14T06:04:33Z\"",
       "invalid type: string \"2026-12-14T06:04:33Z\", expected an `OffsetDateTime`"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(FailsWith(json::from_text<UserResponse>(user_with(c.key, c.value)), c.error_prefix))
        << c.key << "=" << c.value;
  }
  // An unknown key is skipped on reading and does not come back on writing.
  auto extra = json::from_text<UserResponse>(user_with("plan", R"({"tier":"free"})"));
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(*json::to_text(*extra), kUserOut);
  // This needs literal text because user_with replaces a key and cannot repeat it. The repeat is
  // reported even though id and other required keys are missing as well.
  EXPECT_TRUE(FailsWith(json::from_text<UserResponse>(R"({"email":"a","email":"b"})"),
                        "duplicate field `email`"));
}

// Tokens must never be written: AuthResponse has a reader and no writer.
template <typename T>
concept Writable = requires(json::Writer& w, const T& v) { json::Codec<T>::write(w, v); };
static_assert(!Writable<AuthResponse>);
// Guards the assertion above: if the concept stopped matching the writer's signature, it would be
// false for every type and the check on AuthResponse would pass for the wrong reason.
static_assert(Writable<UserResponse>);

TEST(RecordsCloudAuth, AuthResponseNeedsEveryKey) {
  const std::string full = std::string(R"({"user":)") + std::string(kUser) +
                           R"(,"access_token":"at","refresh_token":"rt","token_type":"Bearer",)"
                           R"("expires_at":[2026,348,7,4,33,0,0,0,0]})";
  auto auth = json::from_text<AuthResponse>(full);
  ASSERT_TRUE(auth) << auth.error();
  EXPECT_EQ(auth->refresh_token, "rt");
  EXPECT_EQ(*json::to_text(auth->user), kUserOut);

  // Each round starts from a new parse, so exactly one key is missing at a time.
  for (const std::string key : {"token_type", "expires_at", "user"}) {
    json::Value v = *json::parse(full);
    v.as_object().erase(key);
    EXPECT_TRUE(FailsWith(json::from_text<AuthResponse>(json::write(v)), "missing field `" + key))
        << key;
  }
}

TEST(RecordsCloudAuth, AccountFormsWriteEveryKey) {
  const std::string status = std::string(R"({"user":)") + std::string(kUser) +
                             R"(,"deletion_requested_at":null,"cloud_clip_count":3,)"
                             R"("cloud_bytes_used":-2})";
  auto account = json::from_text<AccountStatusResponse>(status);
  ASSERT_TRUE(account) << account.error();
  // The input has no cloud_retention_until or delete_after. Reading accepts that, and writing puts
  // both keys back as null.
  EXPECT_EQ(*json::to_text(AccountDeletionResponse{*account}),
            std::string(R"({"account":{"user":)") + std::string(kUserOut) +
                R"(,"cloud_retention_until":null,"deletion_requested_at":null,)"
                R"("delete_after":null,"cloud_clip_count":3,"cloud_bytes_used":-2}})");
  // The clip count is unsigned and refuses -1, whereas cloud_bytes_used was accepted as -2 above.
  json::Value negative = *json::parse(status);
  negative["cloud_clip_count"] = json::Value(-1);
  EXPECT_TRUE(FailsWith(json::from_text<AccountStatusResponse>(json::write(negative)),
                        "invalid value: integer `-1`, expected u64"));

  auto connections = json::from_text<ConnectionsResponse>(
      R"({"has_password":true,"accounts":[{"provider":"steam","connected_at":[2026,1,0,0,0,0,0,0,0]}]})");
  ASSERT_TRUE(connections) << connections.error();
  EXPECT_EQ(*json::to_text(*connections),
            R"({"has_password":true,"accounts":[{"provider":"steam","provider_username":null,)"
            R"("avatar_url":null,"connected_at":[2026,1,0,0,0,0,0,0,0]}]})");
  // An empty account list is valid, but leaving the key out is an error.
  auto none = json::from_text<ConnectionsResponse>(R"({"has_password":false,"accounts":[]})");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*json::to_text(*none), R"({"has_password":false,"accounts":[]})");
  EXPECT_TRUE(FailsWith(json::from_text<ConnectionsResponse>(R"({"has_password":false})"),
                        "missing field `accounts`"));
  EXPECT_TRUE(FailsWith(json::from_text<ConnectionsResponse>(R"({"accounts":[]})"),
                        "missing field `has_password`"));
}

TEST(RecordsCloudAuth, ErrorStatusTexts) {
  struct Case {
    std::uint16_t status;
    std::string body;
    RequestAuth auth;
    std::string text;
  };
  const auto anon = RequestAuth::Anonymous;
  const auto authed = RequestAuth::Authorized;
  // The "invalid request: " prefix is removed once, and only with this exact case and trailing
  // space. A body that is not JSON, or whose error is null or a number, yields no message, so the
  // fallback text for the status appears. The 401, 409 and 5xx rows show a fixed text even when
  // the server sent a message; 401 also depends on whether the request was authorized.
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid request: email is required"})", anon, "email is required"},
      {400, R"({"error":"invalid request:email"})", anon, "invalid request:email"},
      {400, R"({"error":"Invalid request: x"})", anon, "Invalid request: x"},
      {400, R"({"error":"invalid request: invalid request: x"})", anon, "invalid request: x"},
      {400, R"({"error":null})", anon, "Please check your details and try again."},
      {400, "not json", anon, "Please check your details and try again."},
      {400, "", anon, "Please check your details and try again."},
      {401, R"({"error":"bad token"})", anon, "Incorrect email or password."},
      {401, R"({"error":"bad token"})", authed, "Your session has expired. Please sign in again."},
      {409, R"({"error":"dup"})", anon,
       "That email is already registered. Try signing in instead."},
      {429, R"({"error":"slow down"})", authed, "slow down"},
      {404, "<html><body>Not Found</body></html>", authed, "Something went wrong. Try again."},
      {403, R"({"error":7})", authed, "Something went wrong. Try again."},
      {503, R"({"error":"db down"})", authed,
       "Torvexd's servers hit a problem. Try again in a moment."},
      {500, "", anon, "Torvexd's servers hit a problem. Try again in a moment."},
  };
  for (const auto& c : cases) {
    const auto message = server_message(c.body);
    EXPECT_EQ(error_status_text(c.status, message, c.auth), c.text) << c.status << " " << c.body;
  }
}

TEST(RecordsCloudAuth, ProviderSignInBadRequest) {
  struct Case {
    std::string body;
    std::string text;
  };
  // The lower-case phrase "email is required" gives needs_email even inside a longer sentence, but
  // a capital E does not match. Other messages follow the usual 400 handling, with the prefix
  // removed.
  const std::vector<Case> cases = {
      {R"({"error":"invalid request: email is required"})", "needs_email"},
      {R"({"error":"an email is required for this account"})", "needs_email"},
      {R"({"error":"Email is required"})", "Email is required"},
      {R"({"error":"invalid request: ticket expired"})", "ticket expired"},
      {R"({"error":null})", "Please check your details and try again."},
      {"<html>", "Please check your details and try again."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(oauth_exchange_bad_request_text(c.body), c.text) << c.body;
  }
}

TEST(RecordsCloudAuth, UpgradeRequiredRecordsTheMinimumVersion) {
  UpgradeStatus gate{false, std::nullopt, "0.8.0"};
  EXPECT_EQ(apply_upgrade_required(R"({"minimum_version":"0.9.1"})", gate), "upgrade_required");
  EXPECT_EQ(gate, (UpgradeStatus{true, "0.9.1", "0.8.0"}));

  // An answer without a version clears the one recorded before.
  for (const std::string body : {"{}", "", "<html>", R"({"minimum_version":5})"}) {
    // The version is set again before each body, so each one has to clear it by itself. The
    // required flag is not reset and must survive these calls.
    gate.minimum_version = "0.9.1";
    EXPECT_EQ(apply_upgrade_required(body, gate), "upgrade_required") << body;
    EXPECT_TRUE(gate.required);
    EXPECT_EQ(gate.minimum_version, std::nullopt) << body;
  }
}

TEST(RecordsCloudAuth, DecodeFailureNamesTheUrlOnly) {
  EXPECT_EQ(decode_failure_text("https://api.torvexd.app/v1/me"),
            "unexpected response from server: error decoding response body for url "
            "(https://api.torvexd.app/v1/me)");
}

}  // namespace
}  // namespace torvex::records
