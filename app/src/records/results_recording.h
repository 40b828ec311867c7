/*
 * Defines the recorder's result structs and, below them, the descriptors that pair their members
 * with snake_case JSON keys. RecordingStatus carries the session settings and the scaling facts as
 * optional members, and CapabilityReport holds a list of encoder entries. RecordingStatus also has
 * a codec of its own, because two of its keys can be missing from the text.
 */
#pragma once
// Command results of the recorder: the status snapshot (also the
// "torvex://recording-status" payload) with the running session's settings
// and capture facts, the capture sources, the capability report and the
// microphones.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/src/records/audio_config.h"
#include "app/src/records/enums.h"
#include "app/src/records/results_clips.h"
#include "core/src/json/record.h"
#include "core/src/json/time_tuple.h"

namespace torvex::records {

/// The validated settings of the running session.
struct RecordingSessionConfig {
  std::string source_id;
  // The scalar and enum members have initializers, so a default-constructed configuration holds no
  // indeterminate numbers; the zeros only mean that nothing has been filled in.
  BackendCaptureMode mode = BackendCaptureMode::Window;
  std::uint32_t target_fps = 0;
  VideoSize resolution;
  std::uint32_t bitrate_mbps = 0;
  std::uint32_t buffer_seconds = 0;
  EncoderPreference encoder = EncoderPreference::Auto;
  VideoCodecPreference codec = VideoCodecPreference::Auto;
  std::uint32_t segment_seconds = 0;
  RecordingStorageMode storage_mode = RecordingStorageMode::Ram;
  AudioRecordingConfig audio;
  CaptureMethod capture_method = CaptureMethod::Auto;

  // Includes the nested resolution and audio settings through their own comparisons, so a change
  // inside either makes two configurations unequal.
  bool operator==(const RecordingSessionConfig&) const = default;
};

/// The running capture's scaling facts.
struct CaptureDiagnostics {
  // Source, texture and output sizes are kept as three separate pairs, so a change of size can be
  // placed between two of them, such as a 2560x1440 source with a 1920x1080 output.
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint32_t texture_width = 0;
  std::uint32_t texture_height = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  bool downscale_active = false;
  bool wgc_padding_active = false;
  std::string downscale_path;
  // Free text, whereas the member of the same name in RecordingSessionConfig is an
  // EncoderPreference; the two are not interchangeable.
  std::string encoder;
  bool avoids_3d_shader_path = false;

  bool operator==(const CaptureDiagnostics&) const = default;
};

/// The recorder snapshot. The last two keys are left out of the text when
/// absent, the only keys written that way.
struct RecordingStatus {
  bool active = false;
  std::optional<std::string> source_id;
  std::optional<json::TimeTuple> started_at;
  // Optional here but plain in RecordingSessionConfig: a default snapshot has no mode at all,
  // while a default configuration has Window.
  std::optional<BackendCaptureMode> mode;
  std::uint32_t buffered_seconds = 0;
  // Empty differs from a present struct full of zeros: the latter is still written as an object,
  // and the two compare unequal.
  std::optional<CaptureDiagnostics> capture_diagnostics;
  std::optional<RecordingSessionConfig> active_config;

  bool operator==(const RecordingStatus&) const = default;
};

// One thing that can be captured. The three process members are optional independently of each
// other, so a source may have a process_id but no name or path.
struct BackendCaptureSource {
  std::string id;
  BackendCaptureKind kind = BackendCaptureKind::Window;
  std::string name;
  std::string subtitle;
  bool recognized = false;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> process_name;
  std::optional<std::string> executable_path;
  // The type limits this to 0 to 255; nothing here narrows the range further.
  std::uint8_t confidence = 0;
  std::vector<std::string> reasons;

  bool operator==(const BackendCaptureSource&) const = default;
};

// One encoder entry of CapabilityReport. Its three enums are independent, and a default entry
// combines the Auto preference with Software for both runtime and vendor.
struct HardwareEncoderInfo {
  EncoderPreference preference = EncoderPreference::Auto;
  EncoderBackend runtime = EncoderBackend::Software;
  GpuVendor vendor = GpuVendor::Software;
  std::string display_name;
  // Not tied to zero_copy by the type, so code that needs both has to test both.
  bool available = false;
  bool zero_copy = false;
  std::optional<std::string> dynamic_library;
  // An empty list is the default and is not the same as a list that holds Auto.
  std::vector<VideoCodecPreference> supported_codecs;
  std::vector<std::string> notes;

  bool operator==(const HardwareEncoderInfo&) const = default;
};

// Support by the operating system and support by the implementation are separate flags, so the
// first can be true while the second is false.
struct CapabilityReport {
  std::string capture_api;
  bool os_capture_supported = false;
  bool implemented_capture_supported = false;
  std::string active_backend;
  std::string sdk;
  std::vector<std::string> notes;
  // Entries are held by value and in order, and that order counts when two reports are compared.
  std::vector<HardwareEncoderInfo> hardware_encoders;

  bool operator==(const CapabilityReport&) const = default;
};

// The default device is marked on its own entry; the type does not stop a list from having no
// marked entry or several.
struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;

  bool operator==(const AudioInputDevice&) const = default;
};

}  // namespace torvex::records

namespace torvex::json {

template <>
struct RecordDesc<records::RecordingSessionConfig> {
  using R = records::RecordingSessionConfig;
  static constexpr std::string_view name = "RecordingSessionConfig";
  // All twelve members are required, the nested resolution and audio included. Each key has the
  // spelling of its member, so renaming a member does not rename its key.
  static constexpr auto fields = std::make_tuple(
      required("source_id", &R::source_id), required("mode", &R::mode),
      required("target_fps", &R::target_fps), required("resolution", &R::resolution),
      required("bitrate_mbps", &R::bitrate_mbps), required("buffer_seconds", &R::buffer_seconds),
      required("encoder", &R::encoder), required("codec", &R::codec),
      required("segment_seconds", &R::segment_seconds), required("storage_mode", &R::storage_mode),
      required("audio", &R::audio), required("capture_method", &R::capture_method));
};

template <>
struct RecordDesc<records::CaptureDiagnostics> {
  using R = records::CaptureDiagnostics;
  static constexpr std::string_view name = "CaptureDiagnostics";
  static constexpr auto fields = std::make_tuple(
      required("source_width", &R::source_width), required("source_height", &R::source_height),
      required("texture_width", &R::texture_width), required("texture_height", &R::texture_height),
      required("output_width", &R::output_width), required("output_height", &R::output_height),
      required("downscale_active", &R::downscale_active),
      required("wgc_padding_active", &R::wgc_padding_active),
      required("downscale_path", &R::downscale_path), required("encoder", &R::encoder),
      required("avoids_3d_shader_path", &R::avoids_3d_shader_path));
};

// The reader takes the last two keys as defaulted, so a snapshot read back
// from its own text (keys left out) reads.
template <>
struct RecordDesc<records::RecordingStatus> {
  using R = records::RecordingStatus;
  // The codec's type error spells out "struct RecordingStatus" by hand, so a change of name has to
  // be made there too.
  static constexpr std::string_view name = "RecordingStatus";
  // This list does not drive the writer, which names its keys itself. A key renamed here must be
  // renamed in Codec::write as well, or a written snapshot no longer matches what is read.
  static constexpr auto fields =
      std::make_tuple(required("active", &R::active), optional("source_id", &R::source_id),
                      optional("started_at", &R::started_at), optional("mode", &R::mode),
                      required("buffered_seconds", &R::buffered_seconds),
                      defaulted("capture_diagnostics", &R::capture_diagnostics),
                      defaulted("active_config", &R::active_config));
};

// Declared in the header because a specialization has to be seen before the template is first used
// for this type; the bodies are in results_recording.cpp.
template <>
struct Codec<records::RecordingStatus> {
  static Result<void> read(Reader& r, records::RecordingStatus& out);
  static void write(Writer& w, const records::RecordingStatus& v);
};

template <>
struct RecordDesc<records::BackendCaptureSource> {
  using R = records::BackendCaptureSource;
  static constexpr std::string_view name = "BackendCaptureSource";
  // The optional keys are exactly the three std::optional process members.
  static constexpr auto fields = std::make_tuple(
      required("id", &R::id), required("kind", &R::kind), required("name", &R::name),
      required("subtitle", &R::subtitle), required("recognized", &R::recognized),
      optional("process_id", &R::process_id), optional("process_name", &R::process_name),
      optional("executable_path", &R::executable_path), required("confidence", &R::confidence),
      required("reasons", &R::reasons));
};

template <>
struct RecordDesc<records::HardwareEncoderInfo> {
  using R = records::HardwareEncoderInfo;
  static constexpr std::string_view name = "HardwareEncoderInfo";
  // Only dynamic_library is optional; an entry without codecs or notes has empty lists.
  static constexpr auto fields = std::make_tuple(
      required("preference", &R::preference), required("runtime", &R::runtime),
      required("vendor", &R::vendor), required("display_name", &R::display_name),
      required("available", &R::available), required("zero_copy", &R::zero_copy),
      optional("dynamic_library", &R::dynamic_library),
      required("supported_codecs", &R::supported_codecs), required("notes", &R::notes));
};

template <>
struct RecordDesc<records::CapabilityReport> {
  using R = records::CapabilityReport;
  static constexpr std::string_view name = "CapabilityReport";
  // No key is optional, so a report with nothing to say has empty texts and lists.
  static constexpr auto fields = std::make_tuple(
      required("capture_api", &R::capture_api),
      required("os_capture_supported", &R::os_capture_supported),
      required("implemented_capture_supported", &R::implemented_capture_supported),
      required("active_backend", &R::active_backend), required("sdk", &R::sdk),
      required("notes", &R::notes), required("hardware_encoders", &R::hardware_encoders));
};

template <>
struct RecordDesc<records::AudioInputDevice> {
  using R = records::AudioInputDevice;
  static constexpr std::string_view name = "AudioInputDevice";
  static constexpr auto fields = std::make_tuple(required("id", &R::id), required("name", &R::name),
                                                 required("is_default", &R::is_default));
};

}  // namespace torvex::json
