/*
 * Renders an encoder error in two forms, a sentence and a structured text, and builds some of the
 * errors and names that go into them. Both forms visit the variant with one lambda per
 * alternative, so a new alternative needs a lambda in each before the code compiles. The two cause
 * accessors look only at the alternative stored, never at text inside it.
 */
#include "app/src/adapters/recording/native_encoder/mf_error.h"

#include <fmt/format.h>

#include "core/src/log/log.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

// Merges the call operators of its lambda bases into one overload set; without the using
// declaration, a call would be ambiguous between the bases.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Doubled braces print as single ones, and the 0x prefix is added here in front of the hex digits.
std::string windows_debug(const platform::win32::Error& error) {
  return fmt::format("Error {{ code: HRESULT(0x{}), message: {} }}", error.hex(),
                     log::debug_quote(error.message()));
}

}  // namespace

std::string dxgi_format_text(std::uint32_t format) {
  return fmt::format("DXGI_FORMAT({})", format);
}

std::string MfHotEncoderError::display() const {
  return std::visit(
      Overloaded{
          [](const Runtime& e) {
            return "Media Foundation hot D3D11 encoder runtime error: " + e.text;
          },
          [](const Windows& e) { return "Windows API error: " + e.error.text(); },
          [](const Io& e) { return "I/O error: " + e.error.message(); },
          [](const InputTextureMismatch& e) {
            return fmt::format(
                "Media Foundation hot D3D11 input texture is {}x{} {}, expected {}x{} {}",
                e.input_width, e.input_height, dxgi_format_text(e.input_format), e.expected_width,
                e.expected_height, dxgi_format_text(e.expected_format));
          },
      },
      value_);
}

std::string MfHotEncoderError::debug() const {
  return std::visit(
      Overloaded{
          [](const Runtime& e) { return fmt::format("Runtime({})", log::debug_quote(e.text)); },
          [](const Windows& e) { return fmt::format("Windows({})", windows_debug(e.error)); },
          [](const Io& e) {
            // Only the number and message are printed, so the error code's category is lost.
            return fmt::format("Io(Os {{ code: {}, message: {} }})", e.error.value(),
                               log::debug_quote(e.error.message()));
          },
          [](const InputTextureMismatch& e) {
            return fmt::format(
                "InputTextureMismatch {{ input_width: {}, input_height: {}, input_format: {}, "
                "expected_width: {}, expected_height: {}, expected_format: {} }}",
                e.input_width, e.input_height, dxgi_format_text(e.input_format), e.expected_width,
                e.expected_height, dxgi_format_text(e.expected_format));
          },
      },
      value_);
}

// The pointer refers into this error's own variant: it is null for other alternatives and must not
// be used after the error is destroyed or reassigned.
const platform::win32::Error* MfHotEncoderError::windows_cause() const {
  const auto* windows = std::get_if<Windows>(&value_);
  return windows != nullptr ? &windows->error : nullptr;
}

std::optional<std::error_code> MfHotEncoderError::io_cause() const {
  if (const auto* io = std::get_if<Io>(&value_)) {
    return io->error;
  }
  return std::nullopt;
}

MfHotEncoderError windows(const platform::win32::Error& error) {
  return MfHotEncoderError::Windows{error};
}

// Flattens the cause into text, so windows_cause() returns null for the result and the code
// survives only as hex digits.
MfHotEncoderError mf_setup_error(std::string_view stage, const platform::win32::Error& error) {
  return MfHotEncoderError::Runtime{fmt::format(
      "Media Foundation encoder setup failed at {}: {} (0x{})", stage, error.text(), error.hex())};
}

std::string candidate_class_text(const MfCandidateClass& candidate) {
  if (candidate.kind == MfCandidateClass::Kind::Software) {
    return "software";
  }
  // The value is not zero-padded: 0x1a2b prints as "0x1a2b".
  return fmt::format("hardware for capture adapter 0x{:x}", candidate.adapter_luid.value());
}

}  // namespace torvex::adapters::recording::native_encoder
