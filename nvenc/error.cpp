/*
 * Turns NVENC status numbers and encoder errors into display text. An encoder error holds either a
 * ready message or a status, and display puts the matching prefix before it.
 */
#include "nvenc/error.h"

#include <array>

#include <fmt/format.h>

namespace torvex::nvenc {
namespace {

// Position is status minus one, so entries must not be reordered; the spelling is part of the
// displayed text.
constexpr std::array<std::string_view, 26> kStatusNames{
    "NoDevice",
    "UnsupportedDevice",
    "InvalidEncoderDevice",
    "InvalidDevice",
    "DeviceNotExist",
    "InvalidPtr",
    "InvalidEvent",
    "InvalidParam",
    "InvalidCall",
    "OutOfMemory",
    "NotInitialized",
    "UnsupportedParam",
    "LockBusy",
    "NotEnoughBuffer",
    "InvalidVersion",
    "MapFailed",
    "NeedMoreInput",
    "EncoderBusy",
    "EventNotRegisterd",
    "Generic",
    "IncompatibleClientKey",
    "Unimplemented",
    "ResourceRegisterFailed",
    "ResourceNotRegistered",
    "ResourceNotMapped",
    "NeedMoreOutput",
};

}  // namespace

std::string status_name(NvencStatus status) {
  // Checked before the subtraction: 3 reads index 2, "InvalidEncoderDevice", while 0 and 27 fall
  // outside and keep their number.
  if (status >= 1 && status <= static_cast<NvencStatus>(kStatusNames.size())) {
    return std::string(kStatusNames[static_cast<std::size_t>(status - 1)]);
  }
  return fmt::format("Unknown({})", status);
}

std::string NvencEncoderError::display() const {
  if (const auto* runtime = std::get_if<Runtime>(&value_)) {
    return "NVENC runtime error: " + runtime->text;
  }
  return "NVENC API error: " + status_name(std::get<Nvenc>(value_).status);
}

}  // namespace torvex::nvenc
