#pragma once
// Which audio sources a recording session captures, from its audio settings
// and the game's process, and their start: the session's chunk store and one
// named capture thread per source, all ended by the session's stop flag.
// Runs on the session start path.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/src/adapters/recording/audio/chunk_store.h"
#include "app/src/adapters/recording/audio/wasapi_capture.h"
#include "app/src/records/audio_config.h"

namespace torvex::adapters::recording::audio {

using StopFlag = std::shared_ptr<std::atomic<bool>>;

/// The default render endpoints' loopback: one or two threads, one per role.
struct SystemSource {
  std::uint16_t volume_percent = 100;
  bool operator==(const SystemSource&) const = default;
};
/// Process loopback of one process and its descendants.
struct ProcessSource {
  std::string id;
  std::string label;
  std::uint32_t process_id = 0;
  std::uint16_t volume_percent = 100;
  bool include_tree = true;
  bool operator==(const ProcessSource&) const = default;
};
struct MicrophoneSource {
  std::optional<std::string> device_id;
  bool gate_enabled = false;
  std::int16_t gate_threshold_dbfs = -45;
  std::int16_t gain_centibels = 0;
  bool noise_suppression = false;
  bool operator==(const MicrophoneSource&) const = default;
};
using AudioSourceSpec = std::variant<SystemSource, ProcessSource, MicrophoneSource>;

/// 0 gives -9600, 100 gives 0, others round(log10(p / 100) * 2000) in
/// 32-bit float, half away from zero.
std::int16_t volume_percent_to_centibels(std::uint16_t percent);

/// The sources of `config` in start order; `caller_process_id` stands in
/// for a missing target process id. Reads the process snapshot when
/// applications are listed.
std::vector<AudioSourceSpec> resolve_audio_sources(const records::AudioRecordingConfig& config,
                                                   std::optional<std::uint32_t> caller_process_id);

struct DefaultRenderEndpoints {
  std::optional<std::string> console;
  std::optional<std::string> communications;
};
/// The ids of the default render endpoints of the console and
/// communications roles; a failing step leaves that id absent.
DefaultRenderEndpoints probe_default_render_endpoints();
/// Console alone when both ids are present and equal ignoring ASCII case.
std::vector<EndpointRole> loopback_roles(const DefaultRenderEndpoints& endpoints);

/// Resolves the sources and starts them. nullptr: no source, video only. An
/// error is the text of a thread that could not be created; the threads
/// started before it are stopped through `stop`.
std::expected<std::shared_ptr<AudioChunkStore>, std::string> start_audio_sources(
    const records::AudioRecordingConfig& config, std::optional<std::uint32_t> caller_process_id,
    std::uint32_t retention_seconds, bool disk_mode, const std::filesystem::path& spill_dir,
    const StopFlag& stop);

}  // namespace torvex::adapters::recording::audio
