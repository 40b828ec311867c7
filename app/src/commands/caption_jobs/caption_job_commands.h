#pragma once
// `begin_caption_job` and `cancel_caption_job`, both synchronous: they never
// wait for the inference permit.

#include "app/src/dispatch/dispatcher.h"

namespace torvex::commands::caption_jobs {

void register_caption_job_commands(dispatch::CommandTable& table);

}  // namespace torvex::commands::caption_jobs
