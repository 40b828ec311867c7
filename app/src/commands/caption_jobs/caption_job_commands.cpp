/*
 * Binds the two caption job commands to the process-wide registry; both hand back the registry's
 * own result, so a refusal text reaches the caller unchanged, and the cancel takes its id from
 * `jobId`.
 */
#include "app/src/commands/caption_jobs/caption_job_commands.h"

#include <string>

#include "app/src/commands/caption_jobs/caption_jobs.h"

namespace torvex::commands::caption_jobs {

void register_caption_job_commands(dispatch::CommandTable& table) {
  using dispatch::arg;
  using dispatch::command;
  using dispatch::Mode;
  table.add(command("begin_caption_job", Mode::Sync,
                    [] { return CaptionJobRegistry::global().begin(); }));
  table.add(command(
      "cancel_caption_job", Mode::Sync,
      [](const std::string& job_id) { return CaptionJobRegistry::global().cancel(job_id); },
      arg<std::string>("jobId")));
}

}  // namespace torvex::commands::caption_jobs
