// Our declarations of the recogniser's interface against the library's own
// header: every struct passed or returned by value has the library's size,
// alignment and field offsets, and every entry point we resolve has the
// library's type. A mismatch fails the build.

#include <whisper.h>

#include <cstddef>
#include <type_traits>
#include <utility>

#include "app/src/commands/transcribe/whisper_api.h"

namespace torvex::commands::transcribe {
namespace {

namespace w = whisper;

// Our names of the library's types, turned into the library's.
template <typename T>
struct Theirs {
  using type = T;
};
// Translates one of our types into the library's. A type without a mapping, such as int or float,
// comes out unchanged, so plain fields are compared as they are.
template <typename T>
using theirs_t = typename Theirs<T>::type;
#define TORVEX_THEIRS(ours, lib) \
  template <>                    \
  struct Theirs<ours> {          \
    using type = lib;            \
  }
// The mappings cover types that are distinct from the library's though laid out alike. Without an
// entry here, each type comparison that mentions the type would fail.
TORVEX_THEIRS(w::Context, whisper_context);
TORVEX_THEIRS(w::State, whisper_state);
TORVEX_THEIRS(w::ContextParams, whisper_context_params);
TORVEX_THEIRS(w::FullParams, whisper_full_params);
TORVEX_THEIRS(w::TokenData, whisper_token_data);
TORVEX_THEIRS(w::SamplingStrategy, whisper_sampling_strategy);
TORVEX_THEIRS(w::AlignmentHeadsPreset, whisper_alignment_heads_preset);
#undef TORVEX_THEIRS
// These partial forms peel a type layer by layer until a mapping fits. For example, const
// w::State* is a pointer to const State, so it becomes const whisper_state, then const
// whisper_state*.
template <typename T>
struct Theirs<T*> {
  using type = theirs_t<T>*;
};
template <typename T>
struct Theirs<const T> {
  using type = const theirs_t<T>;
};
// More specialised than the plain pointer form, so function pointers land here. There the function
// type would match no mapping and keep our names; here the result and each parameter are
// translated.
template <typename R, typename... A>
struct Theirs<R (*)(A...)> {
  using type = theirs_t<R> (*)(theirs_t<A>...);
};

// A struct passed by value is copied by its size and alignment, so these must agree even when each
// named field does.
#define TORVEX_SAME_LAYOUT(ours, lib)                        \
  static_assert(sizeof(ours) == sizeof(lib), #ours " size"); \
  static_assert(alignof(ours) == alignof(lib), #ours " alignment")

// Offset and size guard the memory layout, the type guards the meaning: an int and a float of four
// bytes would pass the first two. The two names are separate because one field is called
// differently on our side.
#define TORVEX_SAME_FIELD(ours, lib, field, lib_field)                                       \
  static_assert(offsetof(ours, field) == offsetof(lib, lib_field), #ours "." #field);        \
  static_assert(sizeof(std::declval<ours>().field) == sizeof(std::declval<lib>().lib_field), \
                #ours "." #field " size");                                                   \
  static_assert(std::is_same_v<theirs_t<decltype(std::declval<ours>().field)>,               \
                               decltype(std::declval<lib>().lib_field)>,                     \
                #ours "." #field " type")

// The function is only named inside decltype, which is not evaluated, so these checks do not need
// the library at link time.
#define TORVEX_SAME_ENTRY(ours, lib) \
  static_assert(std::is_same_v<theirs_t<ours>, decltype(&lib)>, #lib " type")

TORVEX_SAME_LAYOUT(w::AlignmentHeadsPreset, whisper_alignment_heads_preset);
TORVEX_SAME_LAYOUT(w::SamplingStrategy, whisper_sampling_strategy);
// Both sides are turned into int first, because the enumerators belong to different enum types.
// The values matter as well as the size, since they cross the interface as numbers.
static_assert(int{w::kGreedy} == int{WHISPER_SAMPLING_GREEDY} &&
              int{w::kBeamSearch} == int{WHISPER_SAMPLING_BEAM_SEARCH});
static_assert(int{w::kAheadsNone} == int{WHISPER_AHEADS_NONE});
// The very same type, so it needs no mapping above.
static_assert(std::is_same_v<w::Token, whisper_token>);

TORVEX_SAME_LAYOUT(w::AlignmentHeads, whisper_aheads);
// Only offsets are compared for this struct. It has no mapping, so a type comparison would see two
// unrelated types; the same holds for dtw_aheads further down.
static_assert(offsetof(w::AlignmentHeads, n_heads) == offsetof(whisper_aheads, n_heads));
static_assert(offsetof(w::AlignmentHeads, heads) == offsetof(whisper_aheads, heads));

TORVEX_SAME_LAYOUT(w::ContextParams, whisper_context_params);
// F is defined anew for each struct, to pass one name as both our field and the library's. A field
// added to a struct in whisper_api.h needs its own line in the matching list.
#define F(field) TORVEX_SAME_FIELD(w::ContextParams, whisper_context_params, field, field)
F(use_gpu);
F(flash_attn);
F(gpu_device);
F(dtw_token_timestamps);
F(dtw_aheads_preset);
F(dtw_n_top);
F(dtw_mem_size);
#undef F
static_assert(offsetof(w::ContextParams, dtw_aheads) ==
              offsetof(whisper_context_params, dtw_aheads));

TORVEX_SAME_LAYOUT(w::TokenData, whisper_token_data);
#define F(field) TORVEX_SAME_FIELD(w::TokenData, whisper_token_data, field, field)
F(id);
F(tid);
F(p);
F(plog);
F(pt);
F(ptsum);
F(t0);
F(t1);
F(t_dtw);
F(vlen);
#undef F

// The library returns this struct with its defaults and takes it back by value, so one shifted
// field would corrupt the settings after it.
TORVEX_SAME_LAYOUT(w::FullParams, whisper_full_params);
#define F(field) TORVEX_SAME_FIELD(w::FullParams, whisper_full_params, field, field)
F(strategy);
F(n_threads);
F(n_max_text_ctx);
F(offset_ms);
F(duration_ms);
F(translate);
F(no_context);
F(no_timestamps);
F(single_segment);
F(print_special);
F(print_progress);
F(print_realtime);
F(print_timestamps);
F(token_timestamps);
F(thold_pt);
F(thold_ptsum);
F(max_len);
F(split_on_word);
F(max_tokens);
F(debug_mode);
F(audio_ctx);
F(tdrz_enable);
F(suppress_regex);
F(initial_prompt);
F(prompt_tokens);
F(prompt_n_tokens);
F(language);
F(detect_language);
F(suppress_blank);
F(temperature);
F(max_initial_ts);
F(length_penalty);
F(temperature_inc);
F(entropy_thold);
F(logprob_thold);
F(no_speech_thold);
// A dotted name reaches into a nested struct, so the offset is counted from the start of the whole
// parameter block.
F(greedy.best_of);
F(beam_search.beam_size);
F(beam_search.patience);
F(new_segment_callback);
F(new_segment_callback_user_data);
F(progress_callback);
F(progress_callback_user_data);
F(encoder_begin_callback);
F(encoder_begin_callback_user_data);
// The type comparison also covers callbacks: each parameter of the function pointer is translated
// before it is compared.
F(abort_callback);
F(abort_callback_user_data);
F(logits_filter_callback);
F(logits_filter_callback_user_data);
F(n_grammar_rules);
F(i_start_rule);
F(grammar_penalty);
#undef F
// Our shorter name; the grammar rules are an opaque list to us.
TORVEX_SAME_FIELD(w::FullParams, whisper_full_params, suppress_nst, suppress_non_speech_tokens);
static_assert(offsetof(w::FullParams, grammar_rules) ==
              offsetof(whisper_full_params, grammar_rules));
// Size and offset suffice to keep the neighbouring fields in place; the pointed-to type is left
// uncompared.
static_assert(sizeof(w::FullParams::grammar_rules) == sizeof(whisper_full_params::grammar_rules));

// Entry points are looked up by name at run time, where the compiler cannot compare signatures.
// These lines tie each pointer type to the declared function, so a changed parameter list stops
// the build instead of breaking a call.
TORVEX_SAME_ENTRY(w::InitFromFileNoState, whisper_init_from_file_with_params_no_state);
TORVEX_SAME_ENTRY(w::InitState, whisper_init_state);
TORVEX_SAME_ENTRY(w::FullDefaultParams, whisper_full_default_params);
TORVEX_SAME_ENTRY(w::FullWithState, whisper_full_with_state);
TORVEX_SAME_ENTRY(w::FullNSegmentsFromState, whisper_full_n_segments_from_state);
TORVEX_SAME_ENTRY(w::FullNTokensFromState, whisper_full_n_tokens_from_state);
TORVEX_SAME_ENTRY(w::FullGetTokenTextFromState, whisper_full_get_token_text_from_state);
TORVEX_SAME_ENTRY(w::FullGetTokenDataFromState, whisper_full_get_token_data_from_state);
TORVEX_SAME_ENTRY(w::FreeState, whisper_free_state);
TORVEX_SAME_ENTRY(w::Free, whisper_free);
// The callback runs in the other direction, from the library into our code, so its signature has
// to match as well.
static_assert(std::is_same_v<theirs_t<w::AbortCallback>, ggml_abort_callback>);

}  // namespace
}  // namespace torvex::commands::transcribe
