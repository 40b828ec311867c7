/*
 * Checks error texts, the once-only DPI awareness setting, UTF-8 and UTF-16 conversion and the
 * text form of a GUID, the larger input sets as tables of exact results. Only the DPI test scripts
 * process-wide state, so it alone holds a ScopedReset.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sim/sim.h"
#include "platform/win32/dpi_awareness.h"
#include "platform/win32/error.h"
#include "platform/win32/guid.h"
#include "platform/win32/sim.h"
#include "platform/win32/wide.h"

namespace torvex::platform::win32 {
namespace {

TEST(WindowsErrorText, MessageAndCodeOrTheBareCode) {
  struct Case {
    Hresult code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kEFail, "Unspecified error (0x80004005)"},
      {kEAccessDenied, "Access is denied. (0x80070005)"},
      {hresult_from_win32(kErrorModNotFound),
       "The specified module could not be found. (0x8007007E)"},
      {hresult_from_win32(kErrorProcNotFound),
       "The specified procedure could not be found. (0x8007007F)"},
      {kDxgiErrorNotFound, "The object was not found. (0x887A0002)"},
      // A success without an object, and codes the table does not know.
      {0, "0x00000000"},
      {hresult(0x12345678), "0x12345678"},
      {hresult(0xDEADBEEF), "0xDEADBEEF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Error{c.code}.text(), c.text);
  }
  // Zero is success and must stay 0 instead of being turned into a failure code.
  EXPECT_EQ(hresult_from_win32(0), 0);
  EXPECT_EQ(Error{0}.message(), "");
}

TEST(DpiAwareness, SetOnceThenRefusedWithAccessDenied) {
  sim::ScopedReset reset{sim::win32::reset};
  EXPECT_TRUE(set_process_dpi_awareness_context(DpiAwarenessContext::PerMonitorAwareV2));
  auto again = set_process_dpi_awareness_context(DpiAwarenessContext::SystemAware);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, kEAccessDenied);
  // The refused second call must leave the first setting in place.
  EXPECT_EQ(sim::win32::dpi_awareness(), DpiAwarenessContext::PerMonitorAwareV2);

  // Clears the awareness and the call count as well; without it the count checked at the end would
  // be 3.
  sim::win32::reset();
  sim::win32::fail_dpi_awareness(kEInvalidArg);
  EXPECT_EQ(set_process_dpi_awareness_context(DpiAwarenessContext::PerMonitorAwareV2).error().code,
            kEInvalidArg);
  EXPECT_FALSE(sim::win32::dpi_awareness().has_value());
  // A call that fails as scripted is still counted.
  EXPECT_EQ(sim::win32::dpi_awareness_calls(), 1u);
}

TEST(WideText, NulTerminatedUtf16AndBack) {
  struct Case {
    std::string utf8;
    std::u16string wide;  // without the terminator
    // Differs from utf8 where the input is malformed, since the replacement character is then
    // encoded in its place.
    std::string back;
  };
  const std::vector<Case> cases = {
      {"", u"", ""},
      {"nvEncodeAPI64.dll", u"nvEncodeAPI64.dll", "nvEncodeAPI64.dll"},
      {"Clips \xC3\xA9t\xC3\xA9", u"Clips \u00e9t\u00e9", "Clips \xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE", u"\U0001F3AE", "\xF0\x9F\x8E\xAE"},
      // Invalid UTF-8 (a lone continuation, an overlong slash, a truncated
      // sequence) becomes U+FFFD rather than garbage.
      {"a\x80z", u"a\uFFFDz", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", u"\uFFFD", "\xEF\xBF\xBD"},
      {"x\xE2\x82", u"x\uFFFD", "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto wide = to_wide_nul(c.utf8);
    // Fatal, because back() on an empty string is undefined.
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(wide.back(), u'\0');
    EXPECT_EQ(wide.substr(0, wide.size() - 1), c.wide) << c.utf8;
    // Passed with its terminator, at which from_wide stops.
    EXPECT_EQ(from_wide(wide), c.back) << c.utf8;
  }
  // The explicit length keeps the embedded 0 in the string; built from the pointer alone, it would
  // already end at "ab".
  EXPECT_EQ(from_wide(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(from_wide(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(GuidText, RegistryForm) {
  // Of the eight trailing bytes, the first two form the fourth group and the other six the last,
  // in array order.
  Guid h264{0x6BC82762, 0x4E63, 0x4CA4, {0xAA, 0x85, 0x1E, 0x50, 0xF3, 0x21, 0xF6, 0xBF}};
  EXPECT_EQ(h264.to_string(), "{6BC82762-4E63-4CA4-AA85-1E50F321F6BF}");
}

}  // namespace
}  // namespace torvex::platform::win32
