/*
 * Normalises and checks a typed e-mail address, and checks a password's length, returning the text
 * of the first broken rule. The address is trimmed and lower-cased before any test, so each rule
 * judges the form that is returned. The password is only measured, never altered. Text is walked
 * with ICU's UTF-8 macros, which step over ill-formed bytes rather than stopping at them.
 */
#include "core/src/cloud/user/validation.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include <fmt/format.h>

#include "core/src/base/text.h"

namespace torvex::cloud::user {
namespace {

std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    // U8_NEXT moves i past one code point, or past an ill-formed sequence with c negative. Either
    // way the count grows by one, so the loop ends on bad input too.
    U8_NEXT(text.data(), i, length, c);
    ++count;
  }
  return count;
}

// Full lower case of the root locale (final sigma and U+0130 included).
// Ill-formed UTF-8 becomes U+FFFD on the way through UTF-16.
std::string lower_case(std::string_view text) {
  // Each conversion runs twice: first with no buffer to learn the length, then into a buffer of
  // that size. The sizing call reports a buffer overflow in status, and ICU functions do nothing
  // when handed a failed status, so it is reset before each following call.
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t units = 0;
  u_strFromUTF8WithSub(nullptr, 0, &units, text.data(), static_cast<std::int32_t>(text.size()),
                       0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> wide(static_cast<std::size_t>(units) + 1);
  u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &units, text.data(),
                       static_cast<std::int32_t>(text.size()), 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  std::int32_t lowered = u_strToLower(nullptr, 0, wide.data(), units, "", &status);
  status = U_ZERO_ERROR;
  // The length is measured again because lower-casing can change it. Here, as for wide, the extra
  // unit leaves room for the terminating zero.
  std::vector<UChar> lower(static_cast<std::size_t>(lowered) + 1);
  u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(), units, "",
               &status);
  status = U_ZERO_ERROR;
  std::int32_t bytes = 0;
  u_strToUTF8(nullptr, 0, &bytes, lower.data(), lowered, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  // The capacity of bytes + 1 counts the string's own terminator slot, where ICU writes a zero.
  u_strToUTF8(out.data(), bytes + 1, &bytes, lower.data(), lowered, &status);
  out.resize(static_cast<std::size_t>(bytes));
  return out;
}

bool has_whitespace(std::string_view text) {
  std::int32_t i = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(text.data(), i, length, c);
    // Ill-formed sequences give a negative c, which is no code point to look up.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::string, std::string> validate_email(std::string_view typed) {
  // Lower-casing comes before the length test because it can lengthen the text: U+0130 becomes two
  // code points.
  std::string email = lower_case(base::trim_whitespace(typed));
  if (email.empty()) return std::unexpected(std::string("email is required"));
  if (code_points(email) > kMaxEmailLength) {
    return std::unexpected(fmt::format("email must be at most {} characters", kMaxEmailLength));
  }
  if (has_whitespace(email))
    return std::unexpected(std::string("email must not contain whitespace"));
  const auto at = email.find('@');
  const bool one_at = at != std::string::npos && email.find('@', at + 1) == std::string::npos;
  // Both sides of the '@' must be non-empty and a dot must occur somewhere after it. The dot's
  // position is not judged, so "a@." passes.
  if (!one_at || at == 0 || at + 1 == email.size() ||
      email.find('.', at + 1) == std::string::npos) {
    return std::unexpected(std::string("a valid email address is required"));
  }
  return email;
}

std::expected<void, std::string> validate_password(std::string_view typed) {
  // The text is not trimmed, so surrounding spaces count towards the length.
  const std::size_t length = code_points(typed);
  if (length < kMinPasswordLength) {
    return std::unexpected(
        fmt::format("password must be at least {} characters", kMinPasswordLength));
  }
  if (length > kMaxPasswordLength) {
    return std::unexpected(
        fmt::format("password must be at most {} characters", kMaxPasswordLength));
  }
  return {};
}

}  // namespace torvex::cloud::user
