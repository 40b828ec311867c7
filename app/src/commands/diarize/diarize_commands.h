#pragma once
// `ensure_diarize_models` and `diarize_pcm`: asynchronous, each inside the
// caption job's guard, answering through deferred replies.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::diarize {

void register_diarize_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::diarize
