/*
 * Turns one stem of samples into timed words: loudness picks the stretches worth decoding, the
 * whisper library decodes them one by one, and token texts are glued into words on the stem's own
 * clock. transcribe_voiced_spans drives this, and its exits for a cancelled job, a short stem or
 * silence come before the costly load of library and model. One context and one state then serve
 * all the spans in turn. The cancel flag is shared with the library during a run, and a failure in
 * a later span gives up the words already collected.
 */
#include "app/src/commands/transcribe/transcription.h"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>

#include "app/src/commands/caption_jobs/caption_jobs.h"
#include "app/src/commands/transcribe/recogniser.h"
#include "core/src/base/text.h"
#include "core/src/json/utf8.h"
#include "core/src/log/log.h"

namespace torvex::commands::transcribe {

namespace {

constexpr std::string_view kTranscriptionTarget = "torvex::transcribe";
constexpr std::uint64_t kSampleRate = 16'000;
// A quarter of a second at 16 kHz, added at both ends of a span.
constexpr std::uint64_t kPadSamples = 4'000;
// Two seconds, measured between padded spans. As both paddings count, voiced stretches up to
// 40,000 samples (2.5 s) apart are joined.
constexpr std::uint64_t kMergeGapSamples = 32'000;

// Centiseconds (negative as 0) to ms plus the offset, stopping at the u32 top.
std::uint32_t token_ms(std::int64_t centiseconds, std::uint32_t offset_ms) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t cs = centiseconds < 0 ? 0 : static_cast<std::uint64_t>(centiseconds);
  // Tested before multiplying, since a huge count times 10 could wrap even 64 bits. Below the
  // limit, 150 centiseconds with an offset of 2,000 give 3,500.
  if (cs > kTop / 10 + 1) return static_cast<std::uint32_t>(kTop);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(cs * 10 + offset_ms, kTop));
}

}  // namespace

std::vector<VoicedSpan> find_voiced_spans(std::span<const float> samples) {
  // Whole frames of 20 ms only. A shorter tail is not measured, though padding can still take it
  // into a span.
  const std::size_t frames = samples.size() / kFrameSamples;
  if (frames == 0) return {};
  std::vector<float> rms(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < kFrameSamples; ++j) {
      float x = samples[i * kFrameSamples + j];
      sum += x * x;
    }
    rms[i] = std::sqrt(sum / static_cast<float>(kFrameSamples));
  }
  const float peak = *std::max_element(rms.begin(), rms.end());
  if (peak < 1e-4f) return {};
  std::vector<float> sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  // The 20th percentile of the frame loudness, interpolated, stands for the background. With 4
  // frames pos is 0.6, so the value lies 0.6 of the way from sorted[0] to sorted[1].
  const float pos = (static_cast<float>(frames) - 1.0f) * 0.2f;
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  const float floor_value =
      lo == hi ? sorted[lo]
               : sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<float>(lo));
  // A span opens above one level and ends below a lower one, so loudness wavering between the two
  // does not chop it up. A background of 0.01 with a peak of 0.2 gives 0.03 and 0.02. The peak
  // terms matter when a stem is loud throughout: background and peak both at 0.1 give 0.06 and
  // 0.035, while three times the background would be a level no frame reaches.
  const float open = std::max(std::min(3.0f * floor_value, 0.6f * peak), 0.0002f);
  const float close = std::max(std::min(2.0f * floor_value, 0.35f * peak), 0.0001f);

  std::vector<VoicedSpan> raw;
  bool inside = false;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (!inside) {
      if (rms[i] > open) {
        inside = true;
        start = i * kFrameSamples;
      }
    } else if (rms[i] < close) {
      raw.push_back({start, i * kFrameSamples});
      inside = false;  // the closing frame cannot open the next span
    }
  }
  // Sound that lasts to the last frame never meets a closing one, so its span is ended here.
  if (inside) raw.push_back({start, frames * kFrameSamples});

  std::vector<VoicedSpan> merged;
  const std::uint64_t n = samples.size();
  for (const auto& span : raw) {
    // The start is compared before subtracting because the unsigned difference would wrap below 0.
    VoicedSpan padded{span.start < kPadSamples ? 0 : span.start - kPadSamples,
                      std::min(span.end + kPadSamples, n)};
    if (!merged.empty() && merged.back().end + kMergeGapSamples >= padded.start) {
      merged.back().end = std::max(merged.back().end, padded.end);
    } else {
      merged.push_back(padded);
    }
  }
  return merged;
}

std::vector<records::WordStamp> assemble_span_words(
    const std::vector<std::vector<TokenPiece>>& segments, std::uint32_t offset_ms) {
  // One list runs across the segments, so a segment that opens without a space continues the last
  // word of the one before.
  std::vector<records::WordStamp> words;
  for (const auto& segment : segments) {
    for (const auto& token : segment) {
      if (!token.text || !json::is_valid_utf8(*token.text)) continue;
      const std::string& text = *token.text;
      std::string_view trimmed = base::trim_whitespace(text);
      if (trimmed.empty()) continue;
      if (text.size() >= 2 && text.starts_with("[_")) continue;
      if (trimmed == "[BLANK_AUDIO]") continue;
      std::uint32_t start = token_ms(token.t0, offset_ms);
      std::uint32_t end = token_ms(token.t1, offset_ms);
      // A leading space marks a new word, which is why the untrimmed text is tested: " Hel" then
      // "lo" give "Hello", lasting from the first piece's start to the later end. The first piece
      // kept opens a word even without a space, as there is nothing to append to. An end before
      // its start is raised to the start.
      if (text.starts_with(' ') || words.empty()) {
        words.push_back({std::string(trimmed), start, std::max(end, start)});
      } else {
        words.back().text += trimmed;
        words.back().end_ms = std::max(words.back().end_ms, end);
      }
    }
  }
  return words;
}

int recogniser_threads(std::optional<long> processors) {
  if (!processors) return 4;
  if (*processors < 2) return 1;
  return static_cast<int>(std::min<long>(*processors - 1, 8));
}

std::optional<long> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the affinity mask, which may hold fewer processors than the machine has. The call fails
  // if the kernel's mask is larger than cpu_set_t, and the thread count then falls back to 4.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  return CPU_COUNT(&set);
}

namespace {

// The library polls this while it computes and stops on true, so a cancel can take effect inside a
// long span. user_data must point to the job's flag, which has to outlive the run.
bool whisper_abort_callback(void* user_data) {
  return static_cast<const std::atomic<bool>*>(user_data)->load();
}

// The context and state, given back on every path.
struct Loaded {
  std::unique_ptr<WhisperLibrary> lib;
  whisper::Context* context = nullptr;
  whisper::State* state = nullptr;
  // The state goes before the context it was made from. lib is a member and is destroyed after
  // this body, so its entry points can still be called here.
  ~Loaded() {
    if (state != nullptr) lib->free_state(state);
    if (context != nullptr) lib->free_context(context);
  }
};

}  // namespace

std::expected<std::vector<records::WordStamp>, std::string> transcribe_voiced_spans(
    const std::string& model_path, std::span<const float> samples,
    const std::atomic<bool>& cancel) {
  if (auto checked = caption_jobs::check_caption_cancelled(cancel); !checked) {
    return std::unexpected(checked.error());
  }
  if (samples.size() < kFrameSamples) return std::vector<records::WordStamp>{};
  auto spans = find_voiced_spans(samples);
  if (spans.empty()) return std::vector<records::WordStamp>{};
  TORVEX_INFO(kTranscriptionTarget, "transcribing voiced spans",
              log::display("spans", spans.size()),
              log::display("pcm_secs", samples.size() / kSampleRate));

  auto lib = load_whisper_library();
  if (!lib) return std::unexpected("failed to load whisper model: " + lib.error());
  Loaded loaded;
  loaded.lib = std::move(*lib);
  // The recogniser throws out of its C interface on some broken models (a
  // file cut short loads as an empty model whose decoding then fails): the
  // call fails with the text of the step that threw, nothing escapes.
  const char* step = "failed to load whisper model: ";
  std::vector<records::WordStamp> result;
  try {
    // Value-initialised, so a field not set below, such as dtw_aheads, is zero or null.
    whisper::ContextParams context_params{};
    context_params.use_gpu = false;
    context_params.flash_attn = false;
    context_params.gpu_device = 0;
    context_params.dtw_token_timestamps = false;
    context_params.dtw_aheads_preset = whisper::kAheadsNone;
    context_params.dtw_n_top = -1;
    context_params.dtw_mem_size = 128ull * 1024 * 1024;
    loaded.context = loaded.lib->init_from_file_no_state(model_path.c_str(), context_params);
    if (loaded.context == nullptr) {
      return std::unexpected("failed to load whisper model: the recogniser could not read " +
                             model_path);
    }
    // Changed before the call, so that the catch blocks name the right stage: a throw from
    // init_state is reported as "failed to create whisper state: the recogniser stopped".
    step = "failed to create whisper state: ";
    loaded.state = loaded.lib->init_state(loaded.context);
    if (loaded.state == nullptr) {
      return std::unexpected(
          std::string("failed to create whisper state: the recogniser could not allocate a state"));
    }
    const int threads = recogniser_threads(available_processors());

    step = "whisper transcription failed: ";
    for (const auto& span : spans) {
      if (cancel.load()) return std::unexpected(std::string(caption_jobs::kCancelledText));
      // Token times count from the span's first sample. A span starting at sample 48,000 therefore
      // has an offset of 3,000 ms.
      const auto offset_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          span.start * 1000 / kSampleRate, std::numeric_limits<std::uint32_t>::max()));
      whisper::FullParams params = loaded.lib->full_default_params(whisper::kGreedy);
      params.greedy.best_of = 1;
      params.n_threads = threads;
      params.translate = false;
      params.language = "en";
      params.token_timestamps = true;
      params.print_special = false;
      params.print_progress = false;
      params.print_realtime = false;
      params.print_timestamps = false;
      params.suppress_nst = true;
      params.no_speech_thold = 0.6f;
      params.abort_callback = whisper_abort_callback;
      // The cast only satisfies the void* type; the callback reads the flag and does not write it.
      params.abort_callback_user_data = const_cast<std::atomic<bool>*>(&cancel);
      int code = loaded.lib->full_with_state(loaded.context, loaded.state, params,
                                             samples.data() + span.start,
                                             static_cast<int>(span.end - span.start));
      if (code != 0) {
        return std::unexpected("whisper transcription failed: the recogniser returned " +
                               std::to_string(code));
      }
      // A cancel that came too late to stop the run still discards its words.
      if (cancel.load()) return std::unexpected(std::string(caption_jobs::kCancelledText));
      std::vector<std::vector<TokenPiece>> segments;
      const int n_segments = loaded.lib->n_segments(loaded.state);
      for (int s = 0; s < n_segments; ++s) {
        auto& tokens = segments.emplace_back();
        const int n_tokens = loaded.lib->n_tokens(loaded.state, s);
        for (int t = 0; t < n_tokens; ++t) {
          TokenPiece piece;
          // The text is copied, so a piece does not depend on library memory once the next run
          // starts. A null text leaves the piece absent, and assemble_span_words skips it.
          if (const char* text = loaded.lib->token_text(loaded.context, loaded.state, s, t)) {
            piece.text = std::string(text);
          }
          auto data = loaded.lib->token_data(loaded.state, s, t);
          piece.t0 = data.t0;
          piece.t1 = data.t1;
          tokens.push_back(std::move(piece));
        }
      }
      auto words = assemble_span_words(segments, offset_ms);
      // Spans are ordered and do not overlap, so appending keeps their words in the order of the
      // stem.
      result.insert(result.end(), std::make_move_iterator(words.begin()),
                    std::make_move_iterator(words.end()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string(step) + "the recogniser stopped: " + e.what());
  } catch (...) {
    return std::unexpected(std::string(step) + "the recogniser stopped");
  }
  std::erase_if(result,
                [](const records::WordStamp& w) { return base::trim_whitespace(w.text).empty(); });
  return result;
}

}  // namespace torvex::commands::transcribe
