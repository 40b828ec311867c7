#pragma once
// `ensure_whisper_model` and `transcribe_pcm`: asynchronous, each inside the
// caption job's guard, answering through deferred replies so that a wait for
// the inference permit or the network holds no worker.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::transcribe {

void register_transcribe_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::transcribe
