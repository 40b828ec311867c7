/*
 * Checks the e-mail and password rules against literal inputs and exact error texts. The e-mail
 * cases run through one table whose rows hold either the normalised address or the message
 * expected, while the password cases probe both sides of each length limit. Two small helpers
 * build strings of a chosen length, so the limits can be hit to the code point.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/src/cloud/user/validation.h"

namespace torvex::cloud::user {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// "a…@b.co" with `total` code points.
std::string address_of(std::size_t total) { return repeat("a", total - 5) + "@b.co"; }

TEST(Validation, EmailTable) {
  struct Case {
    std::string typed;
    std::string expected;  // the address, or the error text
    bool ok;
  };
  const std::string length_text = "email must be at most 254 characters";
  const std::string invalid = "a valid email address is required";
  // The long spaced row has 240 + 10 + 5 = 255 code points, one over the limit, and also contains
  // spaces, so it shows which rule answers first. The last row has two capital sigmas, and only
  // the one ending the word becomes the final form.
  const Case cases[] = {
      {"  A@B.Co\t", "a@b.co", true},
      {"", "email is required", false},
      {"   ", "email is required", false},
      {"\u3000", "email is required", false},
      // Length is judged before the inner spaces.
      {repeat("a b", 80) + repeat("c", 10) + "@d.ef", length_text, false},
      {"a b@c.d", "email must not contain whitespace", false},
      {"a\u00a0b@c.d", "email must not contain whitespace", false},
      {"ab", invalid, false},
      {"@c.d", invalid, false},
      {"a@", invalid, false},
      {"a@b@c.d", invalid, false},
      {"a@b.c@", invalid, false},
      {"a@bc", invalid, false},
      {"a@.", "a@.", true},
      {"a@.b", "a@.b", true},
      {address_of(254), address_of(254), true},
      {address_of(255), length_text, false},
      // U+0130 lower-cases to two code points: 253 + 2.
      {"\u0130" + address_of(253), length_text, false},
      {"\u03a3\u0391\u03a3@X.GR", "\u03c3\u03b1\u03c2@x.gr", true},
  };
  for (const auto& c : cases) {
    auto result = validate_email(c.typed);
    if (c.ok) {
      // ASSERT leaves the test on a mismatch, so the next line never dereferences a result that
      // holds an error.
      ASSERT_TRUE(result) << c.typed << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.typed;
    } else {
      ASSERT_FALSE(result) << c.typed << " -> " << *result;
      EXPECT_EQ(result.error(), c.expected) << c.typed;
    }
  }
}

TEST(Validation, PasswordsCountCodePoints) {
  EXPECT_EQ(validate_password(repeat("x", 11)).error(), "password must be at least 12 characters");
  EXPECT_TRUE(validate_password(repeat("x", 12)));
  EXPECT_TRUE(validate_password(repeat("x", 128)));
  EXPECT_EQ(validate_password(repeat("x", 129)).error(), "password must be at most 128 characters");
  // This character takes four bytes in UTF-8, so 100 of them are 400 bytes. A limit of 128 counted
  // in bytes would refuse them.
  EXPECT_TRUE(validate_password(repeat("\U0001F600", 12)));
  EXPECT_TRUE(validate_password(repeat("\U0001F600", 100)));
  // Spaces around it count: eleven letters and one space pass.
  EXPECT_TRUE(validate_password(" " + repeat("x", 11)));
}

}  // namespace
}  // namespace torvex::cloud::user
