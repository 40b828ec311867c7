/*
 * Compares two chunks sample by sample to tell whether they carry the same sound. Unrelated
 * sources are ruled out first. Chunks of equal size and nearly equal time are then tested as they
 * stand and at a series of fixed shifts. If that finds nothing, the time difference itself gives
 * the shift, which also works for chunks of different sizes.
 */
#include "app/src/adapters/recording/audio/duplicates.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::audio {
namespace {

// Counted in samples, so 480 is 240 stereo frames; a shorter overlap is never accepted as a match.
constexpr std::size_t kMinRun = 480;

bool is_system(std::string_view id) { return id.starts_with("system:"); }

// Reads little-endian 16-bit samples; an odd last byte is ignored.
std::vector<std::int16_t> samples_of(std::span<const std::uint8_t> pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  return out;
}

// Needs chunks of equal size, since y is indexed by the length of x. Identical bytes match at any
// level, even silence, while the tolerant path needs a peak of at least 1024 so that faint noise
// doesn't pass as a copy.
bool near_identical(const AudioChunk& p, const AudioChunk& j, std::span<const std::int16_t> x,
                    std::span<const std::int16_t> y) {
  if (p.pcm == j.pcm) {
    return true;
  }
  if (p.pcm.empty() || p.pcm.size() % 2 != 0) {
    return false;
  }
  std::int64_t diff_sum = 0;
  int peak = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    int d = std::abs(int{x[i]} - int{y[i]});
    if (d > 512) {
      return false;
    }
    diff_sum += d;
    peak = std::max({peak, std::abs(int{x[i]}), std::abs(int{y[i]})});
  }
  return peak >= 1024 && diff_sum / static_cast<std::int64_t>(x.size()) < 129;
}

bool shifted_run_matches(std::span<const std::int16_t> x, std::span<const std::int16_t> y,
                         std::size_t from_x, std::size_t from_y) {
  if (from_x >= x.size() || from_y >= y.size()) {
    return false;
  }
  std::size_t n = std::min(x.size() - from_x, y.size() - from_y);
  return n >= kMinRun && similar_runs(x.subspan(from_x, n), y.subspan(from_y, n));
}

bool shifted_copy(std::size_t bytes, std::span<const std::int16_t> x,
                  std::span<const std::int16_t> y) {
  if (bytes == 0 || bytes % 4 != 0) {
    return false;
  }
  // Lags are in frames of 4 bytes, so bytes / 8 is half the chunk. For 1920 bytes the bound is 240
  // frames, and at that lag 960 - 480 = 480 samples still overlap, just enough for kMinRun.
  std::size_t bound = std::min<std::size_t>(bytes / 8, 960);
  std::vector<std::size_t> lags;
  for (std::size_t lag = 24; lag <= 552; lag += 24) {
    lags.push_back(lag);
  }
  if (bytes >= 4608) {
    lags.push_back(576);
  }
  std::vector<std::size_t> tail;
  for (std::size_t lag = 624; lag <= 912; lag += 48) {
    tail.push_back(lag);
  }
  for (std::size_t lag : lags) {
    // Each lag is tried both ways, because either chunk may hold the sound later. The factor 2
    // turns frames into samples.
    if (lag <= bound &&
        (shifted_run_matches(x, y, 2 * lag, 0) || shifted_run_matches(x, y, 0, 2 * lag))) {
      return true;
    }
  }
  for (std::size_t lag : tail) {
    if (lag <= bound &&
        (shifted_run_matches(x, y, 2 * lag, 0) || shifted_run_matches(x, y, 0, 2 * lag))) {
      return true;
    }
  }
  if (bytes >= 7680 && 960 <= bound) {
    return shifted_run_matches(x, y, 1920, 0) || shifted_run_matches(x, y, 0, 1920);
  }
  return false;
}

}  // namespace

bool related_sources(std::string_view a, std::string_view b) {
  if (is_system(a) && is_system(b)) {
    return a != b;
  }
  return (a == "microphone" && is_system(b)) || (b == "microphone" && is_system(a));
}

bool similar_runs(std::span<const std::int16_t> x, std::span<const std::int16_t> y) {
  double d = 0;
  double c = 0;
  double ex = 0;
  double ey = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    double a = x[i];
    double b = y[i];
    d += (a - b) * (a - b);
    c += a * b;
    ex += a * a;
    ey += b * b;
  }
  double emax = std::max(ex, ey);
  // This also rejects empty runs and keeps the division below from dividing by zero.
  if (emax <= static_cast<double>(x.size()) * 262'144.0 || ex == 0 || ey == 0) {
    return false;
  }
  // Correlation ignores loudness, but the error term does not: a copy at 90% volume has an error
  // of 0.1 and matches, one at 80% has 0.2 and fails.
  return c / (std::sqrt(ex) * std::sqrt(ey)) >= 0.985 && std::sqrt(d / emax) <= 0.12;
}

bool is_duplicate_chunk(const AudioChunk& p, std::int64_t tp, const AudioChunk& j,
                        std::int64_t tj) {
  const std::string& ps = p.source();
  const std::string& js = j.source();
  if (!related_sources(ps, js)) {
    return false;
  }
  bool with_mic = ps == "microphone" || js == "microphone";
  std::int64_t delta = tj >= tp ? base::sat_sub(tj, tp) : base::sat_sub(tp, tj);
  auto x = samples_of(p.pcm);
  auto y = samples_of(j.pcm);
  bool framed = !p.pcm.empty() && p.pcm.size() % 4 == 0 && !j.pcm.empty() && j.pcm.size() % 4 == 0;
  // Up to 10 ms apart. With a microphone, both chunks must also consist of whole stereo frames.
  if (p.pcm.size() == j.pcm.size() && delta <= 100'000 && (!with_mic || framed)) {
    if (near_identical(p, j, x, y) || shifted_copy(p.pcm.size(), x, y)) {
      return true;
    }
  }
  if (framed && delta <= 750'000) {
    // Drops the first k samples of the chunk that began earlier so both runs start at the same
    // moment. If j starts 240 frames after p, k is 480 and x[480] is compared with y[0].
    auto k = static_cast<std::size_t>(2 * ticks_to_frames(delta));
    if (k < x.size() && k < y.size()) {
      return tj < tp ? shifted_run_matches(x, y, 0, k) : shifted_run_matches(x, y, k, 0);
    }
  }
  return false;
}

}  // namespace torvex::adapters::recording::audio
