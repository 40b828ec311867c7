/*
 * Turns HRESULTs into text through a fixed table keyed by the full 32-bit value, so plain Win32
 * codes are wrapped with hresult_from_win32 before the search. The other functions build on
 * system_message and differ in what they give for an unknown code: message() an empty string,
 * text() the bare hexadecimal code, io_error_text() "Unknown error".
 */
#include "platform/win32/error.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace torvex::platform::win32 {
namespace {

// Success (0) has no entry: a "success without an object" failure shows as
// the bare code, which is what its readers need to see.
constexpr std::array<std::pair<Hresult, std::string_view>, 43> kMessages{{
    {kENotImpl, "Not implemented"},
    {kENoInterface, "No such interface supported"},
    {kEPointer, "Invalid pointer"},
    {kEFail, "Unspecified error"},
    {kEIllegalMethodCall, "A method was called at an unexpected time."},
    {kEAccessDenied, "Access is denied."},
    {kEOutOfMemory, "Not enough memory resources are available to complete this operation."},
    {kEInvalidArg, "The parameter is incorrect."},
    {kRpcEChangedMode, "Cannot change thread mode after it is set."},
    {hresult_from_win32(kErrorModNotFound), "The specified module could not be found."},
    {hresult_from_win32(kErrorProcNotFound), "The specified procedure could not be found."},
    {hresult_from_win32(kErrorInvalidThreadId), "Invalid thread identifier."},
    {kDxgiErrorNotFound, "The object was not found."},
    {kDxgiErrorUnsupported,
     "The requested functionality is not supported by the device or the driver."},
    {kDxgiErrorNotCurrentlyAvailable, "The resource or request is not currently available."},
    {kDxgiErrorAccessLost, "The desktop duplication interface is invalid."},
    {kMfEInvalidType,
     "The data specified for the media type is invalid, inconsistent, or not supported by this "
     "object."},
    {kMfEAttributeNotFound, "The requested attribute was not found."},
    {hresult(0xC00D36B0), "Platform not initialized. Please call MFStartup()."},
    {hresult(0x80070490), "Element not found."},
    {hresult_from_win32(6), "The handle is invalid."},
    {hresult_from_win32(193), "The file is not a valid application image."},
    {hresult_from_win32(2), "The system cannot find the file specified."},
    {hresult_from_win32(231), "All pipe instances are busy."},
    {hresult_from_win32(1332), "No mapping between account names and security IDs was done."},
    {hresult_from_win32(1336), "The access control list (ACL) structure is invalid."},
    {hresult_from_win32(1337), "The security ID structure is invalid."},
    {hresult_from_win32(1338), "The security descriptor structure is invalid."},
    {hresult_from_win32(1314), "A required privilege is not held by the client."},
    {hresult(0x8004130B), "There is no running instance of the task."},
    {hresult(0x8004130F),
     "No account information could be found in the Task Scheduler security database for the "
     "task indicated."},
    {hresult(0x80041318),
     "The task XML contains a value which is incorrectly formatted or out "
     "of range."},
    {hresult(0x800704C7), "The operation was canceled by the user."},
    {hresult_from_win32(1260),
     "This program is blocked by group policy. For more information, contact your system "
     "administrator."},
    {hresult_from_win32(3), "The system cannot find the path specified."},
    {hresult_from_win32(17), "The system cannot move the file to a different disk drive."},
    {hresult_from_win32(32),
     "The process cannot access the file because it is being used by another process."},
    {hresult_from_win32(80), "The file exists."},
    {hresult_from_win32(112), "There is not enough space on the disk."},
    {hresult_from_win32(145), "The directory is not empty."},
    {hresult_from_win32(183), "Cannot create a file when that file already exists."},
    {hresult_from_win32(223), "The file size exceeds the limit allowed and cannot be saved."},
    {hresult_from_win32(1117),
     "The request could not be performed because of an I/O device error."},
}};

}  // namespace

// The returned view points at a string literal and stays valid for the life of the program.
// Wrapped Win32 codes share entries with the named constants: 5 becomes 0x80070005, which is
// kEAccessDenied.
std::optional<std::string_view> system_message(Hresult code) {
  // The array size has to equal the number of entries. A larger size would add zero-filled pairs,
  // and code 0 would then match an empty text instead of reaching nullopt.
  for (const auto& [known, text] : kMessages) {
    if (known == code) {
      return text;
    }
  }
  return std::nullopt;
}

// Empty for code 0 as well as for unknown codes, so an empty result does not tell the two apart.
std::string Error::message() const { return std::string(system_message(code).value_or("")); }

// The cast matters because failure codes are negative as Hresult: without it 0x80004005 would
// print as -7FFFBFFB. Zero padding keeps the width at eight digits, so 0 gives "00000000".
std::string Error::hex() const { return fmt::format("{:08X}", static_cast<std::uint32_t>(code)); }

// Code 2 is looked up as 0x80070002 and gives "The system cannot find the file specified. (os
// error 2)". The lookup uses the low 16 bits, while the number printed is the full argument in
// decimal.
std::string io_error_text(std::uint32_t win32_code) {
  const auto message = system_message(hresult_from_win32(win32_code));
  return fmt::format("{} (os error {})", message.value_or("Unknown error"), win32_code);
}

// 0x8007007E gives "The specified module could not be found. (0x8007007E)"; code 0 has no entry
// and gives "0x00000000".
std::string Error::text() const {
  if (auto message = system_message(code)) {
    return fmt::format("{} (0x{})", *message, hex());
  }
  return "0x" + hex();
}

}  // namespace torvex::platform::win32
