#pragma once
// The bodies of the audio capture threads a session starts: one per
// process-loopback or microphone source, one per system-loopback role, and
// the one-shot probe of the default render endpoints. Each ends when its
// capture returns and restarts nothing; failures are only logged.

#include <memory>

#include "app/src/adapters/recording/audio/audio_sources.h"

namespace torvex::adapters::recording::audio {

/// Runs a ProcessSource or MicrophoneSource until the stop flag; a failure
/// is warned "process WASAPI loopback stopped" or "microphone WASAPI capture
/// stopped". A SystemSource is logged as an error and captures nothing.
void run_audio_capture_thread(AudioSourceSpec source, std::shared_ptr<AudioChunkStore> store,
                              StopFlag stop);

/// Loopback of one render role; a failure is warned "system WASAPI loopback stopped".
void run_system_loopback_thread(LoopbackCapture spec, std::shared_ptr<AudioChunkStore> store,
                                StopFlag stop);

DefaultRenderEndpoints run_endpoint_probe_thread();

}  // namespace torvex::adapters::recording::audio
