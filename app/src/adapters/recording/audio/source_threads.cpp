/*
 * Thread bodies that each block in one WASAPI capture call and turn its error result into a log
 * line, so a failed source ends its own thread without reporting to the caller.
 */
#include "app/src/adapters/recording/audio/source_threads.h"

#include "core/src/log/log.h"

namespace torvex::adapters::recording::audio {
namespace {

constexpr std::string_view kSourceThreadsTarget =
    "torvex_desktop_lib::adapters::recording::audio::sources";
// Only the process loopback warning uses this target; a log filter on the sources target alone
// misses it.
constexpr std::string_view kLoopbackTarget =
    "torvex_desktop_lib::adapters::recording::audio::wasapi_loopback";

}  // namespace

// Holding the shared_ptr by value keeps the store alive while the capture works through a plain
// reference to it.
void run_audio_capture_thread(AudioSourceSpec source, std::shared_ptr<AudioChunkStore> store,
                              StopFlag stop) {
  if (const auto* process = std::get_if<ProcessSource>(&source)) {
    // Process volume arrives as a percentage and is converted once, before capture starts;
    // microphone gain is already in centibels.
    auto done = run_process_loopback_capture(*store, *stop, process->process_id,
                                             process->include_tree, process->id, process->label,
                                             volume_percent_to_centibels(process->volume_percent));
    if (!done) {
      TORVEX_WARN(kLoopbackTarget, "process WASAPI loopback stopped",
                  log::display("pid", process->process_id), log::display("label", process->label),
                  log::display("error", done.error()));
    }
  } else if (const auto* mic = std::get_if<MicrophoneSource>(&source)) {
    // These values are positional, so their order must follow MicrophoneCapture.
    MicrophoneCapture spec{mic->device_id, mic->gate_enabled, mic->gate_threshold_dbfs,
                           mic->gain_centibels, mic->noise_suppression};
    if (auto done = run_endpoint_capture(*store, *stop, spec); !done) {
      TORVEX_WARN(kSourceThreadsTarget, "microphone WASAPI capture stopped",
                  log::display("error", done.error().text()));
    }
  } else {
    // System loopback has a body per role; reaching this one is a bug in the
    // start-up, which must not take the recording down with it.
    TORVEX_ERROR(kSourceThreadsTarget, "audio capture thread started for a system loopback source");
  }
}

void run_system_loopback_thread(LoopbackCapture spec, std::shared_ptr<AudioChunkStore> store,
                                StopFlag stop) {
  if (auto done = run_endpoint_capture(*store, *stop, spec); !done) {
    // The role tells apart warnings from threads capturing different render roles.
    TORVEX_WARN(kSourceThreadsTarget, "system WASAPI loopback stopped",
                log::display("role", role_text(spec.role)),
                log::display("error", done.error().text()));
  }
}

// Takes no stop flag, so a caller waiting for the result waits for the whole probe.
DefaultRenderEndpoints run_endpoint_probe_thread() { return probe_default_render_endpoints(); }

}  // namespace torvex::adapters::recording::audio
