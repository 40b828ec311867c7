#pragma once
// Our own declarations of the recogniser's C interface: the context and
// decoding settings it passes by value, the token timing it reads, and the
// entry points resolved from the library at run time. Nothing here links
// against the library; a test compiles these against the library's own
// header, so a field out of place fails the build, not a caption job.

#include <cstddef>
#include <cstdint>

namespace torvex::commands::transcribe::whisper {

struct Context;  // opaque
struct State;    // opaque

using Token = std::int32_t;

enum SamplingStrategy : int { kGreedy = 0, kBeamSearch = 1 };
enum AlignmentHeadsPreset : int { kAheadsNone = 0 };

struct AlignmentHeads {
  std::size_t n_heads = 0;
  const void* heads = nullptr;
};

struct ContextParams {
  bool use_gpu;
  bool flash_attn;
  int gpu_device;
  bool dtw_token_timestamps;
  AlignmentHeadsPreset dtw_aheads_preset;
  int dtw_n_top;
  AlignmentHeads dtw_aheads;
  std::size_t dtw_mem_size;
};

struct TokenData {
  Token id;
  Token tid;
  float p;
  float plog;
  float pt;
  float ptsum;
  std::int64_t t0;  // centiseconds from the first sample of the run
  std::int64_t t1;
  std::int64_t t_dtw;
  float vlen;
};

using NewSegmentCallback = void (*)(Context*, State*, int, void*);
using ProgressCallback = void (*)(Context*, State*, int, void*);
using EncoderBeginCallback = bool (*)(Context*, State*, void*);
using AbortCallback = bool (*)(void*);
using LogitsFilterCallback = void (*)(Context*, State*, const TokenData*, int, float*, void*);

struct FullParams {
  SamplingStrategy strategy;
  int n_threads;
  int n_max_text_ctx;
  int offset_ms;
  int duration_ms;
  bool translate;
  bool no_context;
  bool no_timestamps;
  bool single_segment;
  bool print_special;
  bool print_progress;
  bool print_realtime;
  bool print_timestamps;
  bool token_timestamps;
  float thold_pt;
  float thold_ptsum;
  int max_len;
  bool split_on_word;
  int max_tokens;
  bool debug_mode;
  int audio_ctx;
  bool tdrz_enable;
  const char* suppress_regex;
  const char* initial_prompt;
  const Token* prompt_tokens;
  int prompt_n_tokens;
  const char* language;
  bool detect_language;
  bool suppress_blank;
  bool suppress_nst;
  float temperature;
  float max_initial_ts;
  float length_penalty;
  float temperature_inc;
  float entropy_thold;
  float logprob_thold;
  float no_speech_thold;
  struct {
    int best_of;
  } greedy;
  struct {
    int beam_size;
    float patience;
  } beam_search;
  NewSegmentCallback new_segment_callback;
  void* new_segment_callback_user_data;
  ProgressCallback progress_callback;
  void* progress_callback_user_data;
  EncoderBeginCallback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  AbortCallback abort_callback;
  void* abort_callback_user_data;
  LogitsFilterCallback logits_filter_callback;
  void* logits_filter_callback_user_data;
  const void* const* grammar_rules;
  std::size_t n_grammar_rules;
  std::size_t i_start_rule;
  float grammar_penalty;
};

// The entry points, by the names the library exports.
using InitFromFileNoState = Context* (*)(const char* path, ContextParams params);
using InitState = State* (*)(Context*);
using FullDefaultParams = FullParams (*)(SamplingStrategy);
using FullWithState = int (*)(Context*, State*, FullParams, const float* samples, int n_samples);
using FullNSegmentsFromState = int (*)(State*);
using FullNTokensFromState = int (*)(State*, int i_segment);
using FullGetTokenTextFromState = const char* (*)(Context*, State*, int i_segment, int i_token);
using FullGetTokenDataFromState = TokenData (*)(State*, int i_segment, int i_token);
using FreeState = void (*)(State*);
using Free = void (*)(Context*);

}  // namespace torvex::commands::transcribe::whisper
