/*
 * Decides which audio sources a recording captures and starts a detached thread for each capture.
 * resolve_audio_sources() turns the config into a list of system, process and microphone sources,
 * matching configured application names against a snapshot of running processes.
 * start_audio_sources() sizes one chunk store for that list, probes the default render endpoints
 * for system sound and launches the threads. These share the store and the stop flag, and a thread
 * that fails to start sets the flag for the others. An empty list is a success with a null store.
 */
#include "app/src/adapters/recording/audio/audio_sources.h"

#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "app/src/adapters/recording/audio/source_threads.h"
#include "app/src/adapters/recording/session_settings.h"
#include "core/src/base/text.h"
#include "core/src/base/thread.h"
#include "core/src/json/enum_codec.h"
#include "core/src/log/log.h"
#include "platform/toolhelp/toolhelp.h"
#include "platform/wasapi/wasapi.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wasapi = platform::wasapi;
using records::AudioCaptureMode;

constexpr std::string_view kAudioSourcesTarget =
    "torvex_desktop_lib::adapters::recording::audio::sources";

// The enum value is the index into texts, so the table has to keep the order of the enum.
std::string mode_text(AudioCaptureMode mode) {
  return std::string(json::EnumDesc<AudioCaptureMode>::texts[static_cast<std::size_t>(mode)]);
}

// Config names are trimmed and lowercased so that they can equal the lowercased names from the
// process snapshot: " Game.exe" becomes "game.exe". Lowercasing covers ASCII letters only.
std::string entry_key(std::string_view process_name) {
  return base::ascii_lower(base::trim_whitespace(process_name));
}

// Used for display labels, not for matching. Repeated suffixes all go, so "a.exe.exe" gives "a",
// but the test is case-sensitive and "A.EXE" stays as it is.
std::string without_exe_suffix(std::string text) {
  while (text.ends_with(".exe")) text.resize(text.size() - 4);
  return text;
}

struct MatchedProcess {
  std::string exe_name;  // as the snapshot reports it
  std::uint32_t process_id = 0;
  std::uint32_t parent_process_id = 0;
};

// Returns one entry per running process, so a name may appear several times. The wanted names must
// already be lowercase. A failed snapshot is logged and yields an empty list, so the recording
// goes on without application sources.
std::vector<MatchedProcess> snapshot_matches(const std::set<std::string>& wanted) {
  std::vector<MatchedProcess> matched;
  auto snapshot = platform::toolhelp::create_process_snapshot();
  if (!snapshot) {
    // Code 0 means there is no system error to describe, hence the separate message.
    if (snapshot.error().code == 0) {
      TORVEX_WARN(kAudioSourcesTarget,
                  "failed to enumerate audio include processes: invalid process snapshot");
    } else {
      TORVEX_WARN(kAudioSourcesTarget, "failed to enumerate audio include processes",
                  log::display("error", snapshot.error().text()));
    }
    return matched;
  }
  std::set<std::string> seen;
  for (auto entry = snapshot->first(); entry; entry = snapshot->next()) {
    auto name = platform::win32::from_wide(entry->exe_file);
    auto key = base::ascii_lower(name);
    if (!wanted.contains(key)) continue;
    seen.insert(key);
    matched.push_back({std::move(name), entry->process_id, entry->parent_process_id});
  }
  for (const auto& name : wanted) {
    if (!seen.contains(name)) {
      TORVEX_DEBUG(kAudioSourcesTarget, "configured audio include process is not running",
                   log::display("name", name));
    }
  }
  return matched;
}

void add_application_sources(const records::AudioRecordingConfig& config,
                             std::vector<AudioSourceSpec>& out) {
  std::vector<records::AudioApplicationMixConfig> entries;
  // A non-empty app_mix replaces include_process_names completely. Plain names carry no volume or
  // label, so they get 100 percent and their name without the suffix.
  if (!config.app_mix.empty()) {
    entries = enabled_app_mix_entries(config.app_mix);
  } else {
    for (const auto& name : config.include_process_names) {
      entries.push_back({name, without_exe_suffix(name), true, 100});
    }
  }
  std::set<std::string> wanted;
  std::map<std::string, records::AudioApplicationMixConfig> by_key;
  for (const auto& entry : entries) {
    auto key = entry_key(entry.process_name);
    if (key.empty()) continue;
    wanted.insert(key);
    // With duplicate names, the first entry that is enabled and has a non-zero volume sets label
    // and volume; try_emplace ignores later ones.
    if (entry.enabled && entry.volume_percent != 0) by_key.try_emplace(key, entry);
  }
  if (wanted.empty()) return;
  const auto matched = snapshot_matches(wanted);
  // The ids are collected in a pass of their own because the snapshot may list a child before its
  // parent.
  std::set<std::uint32_t> matched_ids;
  for (const auto& m : matched) matched_ids.insert(m.process_id);
  for (const auto& m : matched) {
    const auto key = base::ascii_lower(m.exe_name);
    auto entry = by_key.find(key);
    if (entry == by_key.end()) continue;
    // Process capture takes in the whole tree, so a child captured separately would be heard
    // twice. If processes 200 and 300 were both started by matched process 100, only 100 becomes a
    // source. The test looks at the direct parent: a process whose parent is not itself matched
    // gets its own source.
    if (matched_ids.contains(m.parent_process_id)) {
      TORVEX_DEBUG(kAudioSourcesTarget,
                   "skipping child app audio process because the parent process-tree capture "
                   "includes it",
                   log::display("name", m.exe_name), log::display("pid", m.process_id),
                   log::display("parent_pid", m.parent_process_id));
      continue;
    }
    const auto& label = entry->second.label;
    // Two running copies that are not parent and child share the same "app:" text and differ in
    // process id.
    out.push_back(ProcessSource{"app:" + key,
                                base::trim_whitespace(label).empty() ? m.exe_name : label,
                                m.process_id, entry->second.volume_percent, true});
  }
}

// The sum is formed in int and then clamped, so 30,000 + 5,000 gives 32,767 and does not wrap to a
// negative gain.
std::int16_t add_saturating_i16(std::int16_t a, std::int16_t b) {
  const int sum = static_cast<int>(a) + static_cast<int>(b);
  return static_cast<std::int16_t>(std::clamp(sum, -32768, 32767));
}

bool same_endpoint_id(const std::string& a, const std::string& b) {
  return a.size() == b.size() && base::ascii_lower(a) == base::ascii_lower(b);
}

// Counted before the endpoints are probed, so system sound is taken at its maximum of two streams,
// console and communications. The result is at least 1.
std::size_t stream_count(const std::vector<AudioSourceSpec>& sources) {
  std::size_t streams = 0;
  for (const auto& source : sources) {
    streams += std::holds_alternative<SystemSource>(source) ? 2 : 1;
  }
  return std::max<std::size_t>(streams, 1);
}

// Called for process and microphone sources; system threads are named after their role in
// start_audio_sources.
std::string source_thread_name(const AudioSourceSpec& source) {
  if (const auto* process = std::get_if<ProcessSource>(&source)) {
    return fmt::format("torvex-audio-{}-{}", process->label, process->process_id);
  }
  return "torvex-audio-mic";
}

}  // namespace

// The inverse of the save-time factor 10^(gain / 2000): 50 percent gives about -602 and 200
// percent about +602. Zero has no logarithm and is set to -9600, a factor of roughly 0.000016.
std::int16_t volume_percent_to_centibels(std::uint16_t percent) {
  if (percent == 0) return -9600;
  if (percent == 100) return 0;
  const float cb = std::log10(static_cast<float>(percent) / 100.0f) * 2000.0f;
  return round_to_i16(cb);
}

std::vector<AudioSourceSpec> resolve_audio_sources(const records::AudioRecordingConfig& config,
                                                   std::optional<std::uint32_t> caller_process_id) {
  // A process id in the config wins over the one the caller passes.
  const auto target = config.target_process_id ? config.target_process_id : caller_process_id;
  std::vector<AudioSourceSpec> sources;
  const SystemSource system{config.system_volume_percent};
  // Dereferences target, so it may be called only where target is known to be set.
  auto target_source = [&](std::string label) {
    return ProcessSource{"target", std::move(label), *target, config.target_volume_percent, true};
  };
  switch (config.mode) {
    case AudioCaptureMode::Off:
      break;
    case AudioCaptureMode::System:
      sources.push_back(system);
      break;
    case AudioCaptureMode::TargetProcess:
    case AudioCaptureMode::TargetProcessTree:
      if (target) {
        sources.push_back(target_source("target"));
      } else {
        TORVEX_WARN(kAudioSourcesTarget,
                    "target audio mode requested without a source PID; falling back to system "
                    "loopback",
                    log::display("mode", mode_text(config.mode)));
        sources.push_back(system);
      }
      break;
    case AudioCaptureMode::TargetProcessTreePlusApps:
      if (!target) {
        TORVEX_WARN(kAudioSourcesTarget,
                    "game + voice chat audio mode has no source PID (monitor capture?); falling "
                    "back to full desktop mix");
        sources.push_back(system);
      } else {
        sources.push_back(target_source("target"));
        add_application_sources(config, sources);
      }
      break;
    case AudioCaptureMode::Custom:
      if (target) {
        if (!config.include_target_process_tree) {
          TORVEX_WARN(kAudioSourcesTarget,
                      "Windows process loopback cannot capture only the root process without "
                      "children; using target tree capture instead");
        }
        sources.push_back(target_source("custom-target"));
      }
      add_application_sources(config, sources);
      if (!config.exclude_process_names.empty()) {
        TORVEX_WARN(kAudioSourcesTarget,
                    "multi-process exclusion is not expressible by Windows process loopback; "
                    "ignoring exclude list for this recording",
                    log::display("exclude", fmt::format("{}", config.exclude_process_names)));
      } else if (sources.empty()) {
        sources.push_back(system);
      }
      break;
  }

  // One capture per process: an application that is the game itself, or is
  // listed twice, stays with its first source.
  std::set<std::uint32_t> seen;
  // The target is added ahead of the applications, so if the game is also in the application list,
  // the target's label and volume remain. Sources that are not processes are left alone.
  std::erase_if(sources, [&](const AudioSourceSpec& source) {
    const auto* process = std::get_if<ProcessSource>(&source);
    return process != nullptr && !seen.insert(process->process_id).second;
  });

  const auto& mic = config.microphone;
  // Added after the mode switch, so an enabled microphone is recorded even in mode Off. Its own
  // gain and its volume add up: a gain of 300 at 50 percent gives 300 - 602 = -302.
  if (mic.enabled) {
    sources.push_back(MicrophoneSource{
        mic.device_id, mic.noise_gate_enabled, mic.noise_gate_threshold_dbfs,
        add_saturating_i16(mic.gain_centibels, volume_percent_to_centibels(mic.volume_percent)),
        mic.noise_suppression_enabled});
  }
  return sources;
}

// Initialises and uninitialises COM on the calling thread. An endpoint that cannot be read stays
// empty, and one role can fail without affecting the other.
DefaultRenderEndpoints probe_default_render_endpoints() {
  DefaultRenderEndpoints ids;
  if (!wasapi::co_initialize_ex()) return ids;
  // The enumerator is scoped to this if statement, so it is released before co_uninitialize runs
  // below.
  if (auto enumerator = wasapi::create_device_enumerator(); enumerator && *enumerator) {
    auto read = [&](wasapi::Role role) -> std::optional<std::string> {
      auto device = (*enumerator)->get_default_audio_endpoint(wasapi::DataFlow::Render, role);
      if (!device || !*device) return std::nullopt;
      auto id = (*device)->get_id();
      if (!id) return std::nullopt;
      return platform::win32::from_wide(*id);
    };
    ids.console = read(wasapi::Role::Console);
    ids.communications = read(wasapi::Role::Communications);
  }
  wasapi::co_uninitialize();
  return ids;
}

// One endpoint serving both roles is captured once, as two loopbacks of it would deliver the same
// sound twice. If either id is unknown, the two cannot be compared and both roles are kept.
std::vector<EndpointRole> loopback_roles(const DefaultRenderEndpoints& endpoints) {
  if (endpoints.console && endpoints.communications &&
      same_endpoint_id(*endpoints.console, *endpoints.communications)) {
    return {EndpointRole::Console};
  }
  return {EndpointRole::Console, EndpointRole::Communications};
}

std::expected<std::shared_ptr<AudioChunkStore>, std::string> start_audio_sources(
    const records::AudioRecordingConfig& config, std::optional<std::uint32_t> caller_process_id,
    std::uint32_t retention_seconds, bool disk_mode, const std::filesystem::path& spill_dir,
    const StopFlag& stop) {
  const auto sources = resolve_audio_sources(config, caller_process_id);
  if (sources.empty()) {
    if (config.mode == AudioCaptureMode::Off) {
      TORVEX_INFO(kAudioSourcesTarget, "recording audio disabled by backend audio config");
    } else {
      TORVEX_WARN(kAudioSourcesTarget, "no usable audio sources resolved; recording video-only",
                  log::display("mode", mode_text(config.mode)));
    }
    // Callers must tell this null store, meaning video only, from the error string, which means a
    // capture thread could not be started.
    return std::shared_ptr<AudioChunkStore>();
  }
  // In disk mode the spill set-up empties and re-creates the folder.
  auto store = std::make_shared<AudioChunkStore>(
      retention_seconds, stream_count(sources),
      disk_mode ? std::optional<std::filesystem::path>(spill_dir) : std::nullopt);

  // A thread that cannot be created ends the start; those already running
  // would otherwise capture into a store nobody reads until the session ends.
  auto start = [&](std::string name,
                   std::function<void()> body) -> std::expected<void, std::string> {
    // The stop flag ends it; nobody joins a capture thread.
    auto started = base::spawn_detached(std::move(name), std::move(body));
    if (!started) stop->store(true);
    return started;
  };

  for (const auto& source : sources) {
    std::expected<void, std::string> started;
    if (const auto* system = std::get_if<SystemSource>(&source)) {
      DefaultRenderEndpoints endpoints;
      // The probe writes to the local endpoints by reference, so the join has to come before
      // loopback_roles reads them. If the probe thread cannot be created, both ids stay empty and
      // both roles are captured.
      if (auto probe = base::spawn_named("torvex-audio-endpoint-probe", [&endpoints] {
            endpoints = run_endpoint_probe_thread();
          })) {
        probe->join();
      }
      const auto roles = loopback_roles(endpoints);
      if (roles.size() == 2) {
        TORVEX_INFO(kAudioSourcesTarget,
                    "capturing both default console and communications render endpoints for "
                    "game/chat audio");
      }
      const auto gain = volume_percent_to_centibels(system->volume_percent);
      for (auto role : roles) {
        // The threads are detached and outlive this call, so each closure holds its own copies of
        // the spec, the store pointer and the stop flag, and no reference to a local.
        started = start(fmt::format("torvex-audio-system-{}", role_text(role)),
                        [spec = LoopbackCapture{gain, role}, store, stop] {
                          run_system_loopback_thread(spec, store, stop);
                        });
        // Leaves just the role loop; the check after the branches then returns the error.
        if (!started) break;
      }
    } else {
      started = start(source_thread_name(source),
                      [source, store, stop] { run_audio_capture_thread(source, store, stop); });
    }
    if (!started) return std::unexpected(std::move(started.error()));
  }
  return store;
}

}  // namespace torvex::adapters::recording::audio
