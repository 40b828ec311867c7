/*
 * Checks the texts of the Media Foundation encoder error: the display form, the debug form that
 * names the variant, and the Windows or I/O cause kept inside it. Further tests cover
 * mf_setup_error, which wraps a failed setup stage and its code into a Runtime error, and the
 * small formatters for candidate classes and DXGI formats. Nearly all strings are compared whole,
 * so a change of wording in these texts fails here.
 */
#include "app/src/adapters/recording/native_encoder/mf_error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace torvex::adapters::recording::native_encoder {
namespace {

using platform::win32::Error;
using platform::win32::hresult;

TEST(MfHotEncoderError, DisplayTexts) {
  struct Case {
    MfHotEncoderError error;
    std::string display;
  };
  // Code 0 has no message, so its text is the bare number, while 0x80070057 gives the message
  // followed by the code in parentheses.
  const std::vector<Case> cases = {
      {MfHotEncoderError::Runtime{"no encoder"},
       "Media Foundation hot D3D11 encoder runtime error: no encoder"},
      {MfHotEncoderError::Windows{Error{hresult(0x80070057)}},
       "Windows API error: The parameter is incorrect. (0x80070057)"},
      {MfHotEncoderError::Windows{Error{0}}, "Windows API error: 0x00000000"},
      {MfHotEncoderError::Io{std::make_error_code(std::errc::no_space_on_device)},
       "I/O error: No space left on device"},
      {MfHotEncoderError::InputTextureMismatch{1920, 1080, 87, 1280, 720, 103},
       "Media Foundation hot D3D11 input texture is 1920x1080 DXGI_FORMAT(87), expected 1280x720 "
       "DXGI_FORMAT(103)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
  }
}

TEST(MfHotEncoderError, DebugFormNamesTheVariantAndCausesAreKept) {
  MfHotEncoderError mismatch =
      MfHotEncoderError::InputTextureMismatch{1920, 1080, 87, 1280, 720, 103};
  EXPECT_EQ(mismatch.debug(),
            "InputTextureMismatch { input_width: 1920, input_height: 1080, input_format: "
            "DXGI_FORMAT(87), expected_width: 1280, expected_height: 720, expected_format: "
            "DXGI_FORMAT(103) }");
  EXPECT_EQ(mismatch.windows_cause(), nullptr);
  EXPECT_FALSE(mismatch.io_cause());

  MfHotEncoderError runtime = MfHotEncoderError::Runtime{"say \"hi\""};
  EXPECT_EQ(runtime.debug(), "Runtime(\"say \\\"hi\\\"\")");

  MfHotEncoderError windows = MfHotEncoderError::Windows{Error{hresult(0x80004005)}};
  // ASSERT ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(windows.windows_cause(), nullptr);
  EXPECT_EQ(windows.windows_cause()->code, hresult(0x80004005));
  EXPECT_NE(windows.debug().find("Windows("), std::string::npos);

  auto io_error = std::make_error_code(std::errc::permission_denied);
  MfHotEncoderError io = MfHotEncoderError::Io{io_error};
  EXPECT_EQ(io.io_cause(), io_error);
}

TEST(MfSetupError, StageTextCarriesTheCodeTwice) {
  // The first 0x80004005 in the expected text ends the Windows error's own text, and the second is
  // added by mf_setup_error.
  auto error = mf_setup_error("SET_D3D_MANAGER", Error{hresult(0x80004005)});
  EXPECT_EQ(error.display(),
            "Media Foundation hot D3D11 encoder runtime error: Media Foundation encoder setup "
            "failed at SET_D3D_MANAGER: Unspecified error (0x80004005) (0x80004005)");

  // A success without an object is written with its zero code.
  auto empty = mf_setup_error("CREATE_MEDIA_TYPE", Error{0});
  EXPECT_EQ(std::get<MfHotEncoderError::Runtime>(empty.value()).text,
            "Media Foundation encoder setup failed at CREATE_MEDIA_TYPE: 0x00000000 (0x00000000)");
}

TEST(MfCandidateClassText, SoftwareAndHardwareWithTheWholeLuid) {
  EXPECT_EQ(candidate_class_text(MfCandidateClass::software()), "software");
  EXPECT_EQ(candidate_class_text(MfCandidateClass::hardware({0x1a2b3, 0})),
            "hardware for capture adapter 0x1a2b3");
  // The LUID is given low part first and printed as one 64-bit number: 0x2 * 2^32 + 0x10 =
  // 0x200000010. Leading zeros are dropped, yet a LUID of zero still prints 0x0.
  EXPECT_EQ(candidate_class_text(MfCandidateClass::hardware({0x10, 0x2})),
            "hardware for capture adapter 0x200000010");
  EXPECT_EQ(candidate_class_text(MfCandidateClass::hardware({0, 0})),
            "hardware for capture adapter 0x0");
}

TEST(DxgiFormatText, NumberInParentheses) {
  EXPECT_EQ(dxgi_format_text(87), "DXGI_FORMAT(87)");
  EXPECT_EQ(dxgi_format_text(103), "DXGI_FORMAT(103)");
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
