// A stand-in recogniser library exporting the entry points the program
// resolves. TORVEX_WHISPER_STUB_SCRIPT names a text file of lines:
//   load-fail               the model load fails
//   state-fail              the state cannot be made
//   run                     starts the answer of the next recognition call
//   run fail                that call fails
//   run until-abort         that call waits until its abort test says stop
//   run wait-gate           that call answers once TORVEX_WHISPER_STUB_GATE exists
//   segment                 starts a segment of the current answer
//   token<TAB>text<TAB>t0<TAB>t1   a token of the current segment
// Calls take the answers in order; the last repeats. Every call is logged as
// one JSON line to TORVEX_WHISPER_STUB_LOG.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/commands/transcribe/whisper_api.h"

namespace {

namespace w = torvex::commands::transcribe::whisper;

// Replays scripted recognition answers behind the C functions of the recogniser and logs how they
// were called. Loading a context parses the script once and keeps it there; each recognition call
// on that context picks the next run, may wait or fail, and otherwise copies the run into the
// caller's state. The segment and token getters then read only that state, so they need a
// successful recognition call first. Contexts and states are heap objects handed out as opaque
// pointers, and the caller gives each back through its matching free function.
struct StubToken {
  std::string text;
  long long t0 = 0;
  long long t1 = 0;
};

struct StubRun {
  bool fail = false;
  bool until_abort = false;
  bool wait_gate = false;
  std::vector<std::vector<StubToken>> segments;
};

struct StubScript {
  bool load_fail = false;
  bool state_fail = false;
  std::vector<StubRun> runs;
};

// Parses the script line by line; a line that matches no form is ignored, and an unset variable
// gives an empty script with no failures.
StubScript read_script() {
  StubScript script;
  const char* path = std::getenv("TORVEX_WHISPER_STUB_SCRIPT");
  if (path == nullptr) return script;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line == "load-fail") script.load_fail = true;
    if (line == "state-fail") script.state_fail = true;
    // Any line starting with "run" opens a new answer, but a flag is set only on an exact match,
    // so plain "run" succeeds at once.
    if (line.rfind("run", 0) == 0) {
      StubRun run;
      run.fail = line == "run fail";
      run.until_abort = line == "run until-abort";
      run.wait_gate = line == "run wait-gate";
      script.runs.push_back(run);
    }
    // Segments and tokens attach to the latest run; before the first run there is nothing to hold
    // them, so they are dropped.
    if (line == "segment" && !script.runs.empty()) script.runs.back().segments.emplace_back();
    if (line.rfind("token\t", 0) == 0 && !script.runs.empty()) {
      auto& run = script.runs.back();
      // A token straight after its run line opens the first segment itself, so back() has an
      // element.
      if (run.segments.empty()) run.segments.emplace_back();
      // The text starts at index 6, after "token" and its tab. For "token<TAB>hi<TAB>0<TAB>50", a
      // is 8 and b is 10: the text is "hi", t0 is 0 and t1 is 50, as atoll stops at the next tab.
      auto a = line.find('\t', 6);
      auto b = line.find('\t', a + 1);
      run.segments.back().push_back({line.substr(6, a - 6), std::atoll(line.c_str() + a + 1),
                                     std::atoll(line.c_str() + b + 1)});
    }
  }
  return script;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    // The cast matters where char is signed: UTF-8 bytes above 0x7f would be negative and be
    // escaped as control characters.
    if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Held while a line is written, so calls from several threads don't mix their lines.
std::mutex g_log_mutex;
void log_call(const std::string& fields) {
  const char* path = std::getenv("TORVEX_WHISPER_STUB_LOG");
  if (path == nullptr) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Opened for appending and closed on each call, so a reader sees a line as soon as the call that
  // logged it moves on.
  std::ofstream out(path, std::ios::app);
  out << "{" << fields << "}\n";
}

std::string id_of(const void* p) {
  return quoted(std::to_string(reinterpret_cast<std::uintptr_t>(p)));
}

struct StubContext {
  StubScript script;
  // Counts recognition calls on this context and runs on past the last run; the reader clamps it.
  std::size_t next_run = 0;
};

struct StubState {
  // Answer of the last successful call; empty before one, and left as it was by a failed or
  // aborted call.
  StubRun result;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) w::Context* whisper_init_from_file_with_params_no_state(
    const char* path, w::ContextParams params) {
  StubScript script = read_script();
  log_call("\"call\":\"init\",\"path\":" + quoted(path) +
           ",\"use_gpu\":" + (params.use_gpu ? "true" : "false") +
           ",\"flash_attn\":" + (params.flash_attn ? "true" : "false") +
           ",\"dtw\":" + (params.dtw_token_timestamps ? "true" : "false") +
           ",\"ok\":" + (script.load_fail ? "false" : "true"));
  if (script.load_fail) return nullptr;
  auto* context = new StubContext{std::move(script), 0};
  // The id gets its own line because the "init" line is written before the context exists.
  log_call("\"call\":\"context\",\"id\":" + id_of(context));
  return reinterpret_cast<w::Context*>(context);
}

__attribute__((visibility("default"))) w::State* whisper_init_state(w::Context* ctx) {
  auto* context = reinterpret_cast<StubContext*>(ctx);
  if (context->script.state_fail) {
    log_call("\"call\":\"init_state\",\"ok\":false");
    return nullptr;
  }
  auto* state = new StubState{};
  log_call("\"call\":\"init_state\",\"ok\":true,\"id\":" + id_of(state));
  return reinterpret_cast<w::State*>(state);
}

__attribute__((visibility("default"))) w::FullParams whisper_full_default_params(
    w::SamplingStrategy strategy) {
  w::FullParams params{};
  params.strategy = strategy;
  params.n_threads = 4;
  params.n_max_text_ctx = 16384;
  params.translate = true;  // so a call that forgets to turn it off shows
  // With these left on, the "full" line logs "print":true until the caller clears them all.
  params.print_progress = true;
  params.print_realtime = true;
  params.print_timestamps = true;
  params.thold_pt = 0.01f;
  params.thold_ptsum = 0.01f;
  params.language = "xx";
  params.temperature_inc = 0.2f;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.3f;
  params.greedy.best_of = 5;
  params.beam_search.beam_size = 5;
  params.beam_search.patience = -1.0f;
  return params;
}

__attribute__((visibility("default"))) int whisper_full_with_state(w::Context* ctx, w::State* st,
                                                                   w::FullParams params,
                                                                   const float* samples, int n) {
  auto* context = reinterpret_cast<StubContext*>(ctx);
  auto* state = reinterpret_cast<StubState*>(st);
  (void)samples;
  // Large enough for the worst case: 51 fixed characters, three ints of up to 11 and a float of up
  // to 43 make 127.
  char numbers[160];
  std::snprintf(numbers, sizeof numbers,
                "\"samples\":%d,\"threads\":%d,\"best_of\":%d,\"no_speech_thold\":%.2f", n,
                params.n_threads, params.greedy.best_of,
                static_cast<double>(params.no_speech_thold));
  // Logged before any waiting below, so a test can see that a held call has begun.
  log_call(std::string("\"call\":\"full\",") + numbers +
           ",\"language\":" + quoted(params.language ? params.language : "") +
           ",\"translate\":" + (params.translate ? "true" : "false") +
           ",\"token_timestamps\":" + (params.token_timestamps ? "true" : "false") +
           ",\"suppress_nst\":" + (params.suppress_nst ? "true" : "false") + ",\"print\":" +
           (params.print_special || params.print_progress || params.print_realtime ||
                    params.print_timestamps
                ? "true"
                : "false") +
           ",\"strategy\":" + std::to_string(static_cast<int>(params.strategy)));
  StubRun run;
  auto& runs = context->script.runs;
  // With two runs, successive calls take runs 0, 1, 1, 1. The empty check keeps size() - 1 from
  // wrapping; without runs the default one succeeds with no segments.
  if (!runs.empty()) run = runs[std::min(context->next_run, runs.size() - 1)];
  // Advanced before the outcome is known, so failed and aborted calls use up their answer too.
  context->next_run += 1;
  if (run.until_abort) {
    // Only the callback ends this wait, so the caller must set one for such a run.
    while (!(params.abort_callback && params.abort_callback(params.abort_callback_user_data))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    log_call("\"call\":\"aborted\"");
    return -6;
  }
  if (run.wait_gate) {
    const char* gate = std::getenv("TORVEX_WHISPER_STUB_GATE");
    // The gate counts as present once it can be opened for reading; with the variable unset the
    // call doesn't wait. The abort callback isn't asked here.
    while (gate != nullptr && !std::ifstream(gate)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (run.fail) return -1;
  // A copy, so the state's answer doesn't depend on the context or on later calls with other
  // states.
  state->result = run;
  return 0;
}

__attribute__((visibility("default"))) int whisper_full_n_segments_from_state(w::State* st) {
  return static_cast<int>(reinterpret_cast<StubState*>(st)->result.segments.size());
}

// The index isn't checked: s must be below the segment count, and in the token getters t below
// this count.
__attribute__((visibility("default"))) int whisper_full_n_tokens_from_state(w::State* st, int s) {
  return static_cast<int>(reinterpret_cast<StubState*>(st)->result.segments[s].size());
}

__attribute__((visibility("default"))) const char* whisper_full_get_token_text_from_state(
    w::Context*, w::State* st, int s, int t) {
  // The pointer is into the state's own string, so it's valid only until the next successful
  // recognition call on this state or its release.
  return reinterpret_cast<StubState*>(st)->result.segments[s][t].text.c_str();
}

__attribute__((visibility("default"))) w::TokenData whisper_full_get_token_data_from_state(
    w::State* st, int s, int t) {
  const auto& token = reinterpret_cast<StubState*>(st)->result.segments[s][t];
  // Fields other than the two times stay zero.
  w::TokenData data{};
  data.t0 = token.t0;
  data.t1 = token.t1;
  return data;
}

__attribute__((visibility("default"))) void whisper_free_state(w::State* st) {
  // Logs the same id as the "init_state" line, so a test can pair each state with its release.
  log_call("\"call\":\"free_state\",\"id\":" + id_of(st));
  delete reinterpret_cast<StubState*>(st);
}

__attribute__((visibility("default"))) void whisper_free(w::Context* ctx) {
  log_call("\"call\":\"free\",\"id\":" + id_of(ctx));
  delete reinterpret_cast<StubContext*>(ctx);
}

}  // extern "C"
