#pragma once
// One probed video encoder runtime, as the capability report and the
// session start see it, with its JSON form (snake_case keys).

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/records/enums.h"
#include "core/src/json/record.h"

namespace torvex::adapters::recording::hardware {

struct HardwareEncoderInfo {
  records::EncoderPreference preference = records::EncoderPreference::Auto;
  records::EncoderBackend runtime = records::EncoderBackend::MediaFoundation;
  records::GpuVendor vendor = records::GpuVendor::Microsoft;
  std::string display_name;
  /// The recorder can use this runtime now.
  bool available = false;
  /// Takes the capture textures without a copy through system memory.
  bool zero_copy = false;
  /// The runtime library that was probed.
  std::optional<std::string> dynamic_library;
  std::vector<records::VideoCodecPreference> supported_codecs;
  /// Explanations for the user, in the order they were added.
  std::vector<std::string> notes;

  friend bool operator==(const HardwareEncoderInfo&, const HardwareEncoderInfo&) = default;
};

}  // namespace torvex::adapters::recording::hardware

namespace torvex::json {

template <>
struct RecordDesc<adapters::recording::hardware::HardwareEncoderInfo> {
  using R = adapters::recording::hardware::HardwareEncoderInfo;
  static constexpr std::string_view name = "HardwareEncoderInfo";
  static constexpr auto fields = std::make_tuple(
      json::required("preference", &R::preference), json::required("runtime", &R::runtime),
      json::required("vendor", &R::vendor), json::required("display_name", &R::display_name),
      json::required("available", &R::available), json::required("zero_copy", &R::zero_copy),
      json::optional("dynamic_library", &R::dynamic_library),
      json::required("supported_codecs", &R::supported_codecs), json::required("notes", &R::notes));
};

}  // namespace torvex::json
