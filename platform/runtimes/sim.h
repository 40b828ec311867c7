#pragma once
// Simulation controls of the encoder runtime libraries. The build makes
// each stand-in runtime as a real shared object; tests put any subset of
// them into a folder (then named the runtime folder through
// platform/dynlib/sim.h) and script the NVENC one through a text file
// beside it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvex::platform::sim::runtimes {

enum class Runtime : std::uint8_t {
  Nvenc,                     // "nvEncodeAPI64.dll", both entries
  NvencWithoutVersionEntry,  // "nvEncodeAPI64.dll" lacking NvEncodeAPIGetMaxSupportedVersion
  Amf,                       // "amfrt64.dll" exporting AMFInit
  Vpl,                       // "libvpl.dll" exporting MFXLoad
  Mfx,                       // "libmfx64.dll" exporting MFXInit
  Empty,                     // a loadable library exporting nothing
};

/// The file name the runtime is installed under ("nvEncodeAPI64.dll" ...);
/// Empty has none of its own.
std::string file_name(Runtime runtime);

/// Where the build put the runtime's shared object.
std::filesystem::path built_path(Runtime runtime);

/// Copies each runtime into `folder` (created if needed) under its file name.
/// Returns false when a copy fails.
bool install(const std::filesystem::path& folder, const std::vector<Runtime>& runtimes);

/// Copies `runtime` into `folder` as `file_name` (for a library of a vendor's
/// name that lacks the entry, or a planted copy elsewhere).
bool install_as(const std::filesystem::path& folder, Runtime runtime, const std::string& file_name);

/// What the NVENC stand-in does. Statuses are NVENC status codes (0 success).
struct NvencScript {
  /// Codecs the driver lists, any of "h264", "hevc", "av1", in list order.
  std::vector<std::string> codecs{"h264", "hevc"};
  std::int32_t create_instance = 0;
  std::int32_t open_session = 0;
  /// The open reports success but hands back no encoder.
  bool open_without_encoder = false;
  std::int32_t guid_count = 0;
  std::int32_t guids = 0;
  /// Presets listed for every codec, any of "p3" and "other".
  std::vector<std::string> presets{"other", "p3"};
  std::int32_t preset_count = 0;
  std::int32_t preset_guids = 0;
  std::int32_t preset_config = 0;
  std::int32_t initialize = 0;
  std::int32_t create_bitstream = 0;
  std::int32_t register_resource = 0;
  std::int32_t map = 0;
  /// Status of nvEncEncodePicture, at picture `encode_at` of each session
  /// (counted from 0) or at every picture when negative.
  std::int32_t encode = 0;
  std::int64_t encode_at = -1;
  /// What nvEncGetLastErrorString answers after the scripted failure.
  std::string encode_error = "simulated encode failure";
  std::int32_t lock = 0;
  std::int32_t destroy = 0;
  /// A slow encoder: its thread takes this long more for every picture.
  std::int32_t encode_delay_ms = 0;
};

/// Writes the script the NVENC runtime in `folder` reads.
bool write_nvenc_script(const std::filesystem::path& folder, const NvencScript& script);

/// Encoder sessions open in the NVENC runtime loaded from `folder`; nullopt
/// when that runtime is not loaded in this process.
std::optional<std::int64_t> nvenc_live_encoders(const std::filesystem::path& folder);

/// What the NVENC runtime loaded from `folder` counted since it was loaded.
struct NvencCounters {
  std::int64_t sessions_opened = 0;
  std::int64_t live_encoders = 0;
  std::int64_t registrations_made = 0;
  std::int64_t registrations_live = 0;
  std::int64_t bitstream_buffers_live = 0;
  std::int64_t end_of_stream_pictures = 0;
};
std::optional<NvencCounters> nvenc_counters(const std::filesystem::path& folder);

}  // namespace torvex::platform::sim::runtimes
