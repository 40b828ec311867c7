#pragma once
// Simulation control of the elevation stand-in
// (platform/elevation/elevation.h). Without a control set, the environment
// variable TORVEX_SIM_ELEVATED=1 decides.

#include <cstdint>
#include <optional>
#include <string>

namespace torvex::platform::sim::elevation {

/// Makes the process count as elevated (true) or not (false).
void set_elevated(bool elevated);

/// Back to the environment variable.
void reset();

/// The simulated answer, if one is set.
std::optional<bool> simulated_elevated();

}  // namespace torvex::platform::sim::elevation

namespace torvex::platform::sim::elevation {

/// How the next or open elevation prompt is answered.
struct PromptAnswer {
  bool approve = false;
  /// Approves as another user (the token record's SID).
  std::optional<std::string> sid;
};

/// Answers the open prompt, else the next one.
void answer_prompt(PromptAnswer answer);
/// Whether a prompt waits for its answer.
bool prompt_open();
/// How many prompts were shown.
std::uint64_t prompts_shown();

enum class RunasFault { None, Blocked, NoHandle };
/// The next prompts fail as policy-blocked or return no handle.
void set_runas_fault(RunasFault fault);

/// Ends every open and later prompt as declined (process exit: a prompt
/// must not keep a pool thread from its join).
void close_prompts();

/// Answers, faults and counters back to none.
void reset_prompts();

}  // namespace torvex::platform::sim::elevation
