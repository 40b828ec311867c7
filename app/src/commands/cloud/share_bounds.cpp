/*
 * Works out picture size, frame rate, buffer layout and encoder rates from numbers alone, with no
 * state kept between calls. Products of 32-bit values are widened to 64 bits or held at the 32-bit
 * maximum instead of wrapping. Where input is missing or unusable, the answer falls back to the
 * bounds, the cap or the picture's own size.
 */
#include "app/src/commands/cloud/share_bounds.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace torvex::commands::cloud::share_transcode {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::array<std::uint32_t, 15> kStandardRates = {15, 24, 25,  30,  48,  50,  60, 72,
                                                          75, 90, 100, 120, 144, 165, 240};

// Encoders want even 4:2:0 sizes; 1 becomes 2, not 0.
std::uint32_t even(std::uint64_t value) {
  if (value < 3) return 2;
  return static_cast<std::uint32_t>(std::min(value, kU32Max) & ~std::uint64_t{1});
}

std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{a} * b, kU32Max));
}

std::uint32_t snap_measured(double rate) {
  if (!std::isfinite(rate) || rate <= 0) return 0;
  std::optional<std::uint32_t> best;
  double best_distance = 0;
  for (std::uint32_t standard : kStandardRates) {
    const double distance = std::fabs(rate - standard);
    if (distance > 0.06 * standard) continue;
    if (!best || distance < best_distance) {
      best = standard;
      best_distance = distance;
    }
  }
  if (best) return *best;
  return static_cast<std::uint32_t>(std::clamp(std::round(rate), 1.0, 1000.0));
}

}  // namespace

PictureSize fit_within_bounds(std::uint32_t width, std::uint32_t height, std::uint32_t long_bound,
                              std::uint32_t short_bound) {
  if (width == 0 || height == 0) return {long_bound, short_bound};
  if (std::max(width, height) <= long_bound && std::min(width, height) <= short_bound) {
    return {even(width), even(height)};
  }
  const bool portrait = width < height;
  const std::uint32_t width_bound = portrait ? short_bound : long_bound;
  const std::uint32_t height_bound = portrait ? long_bound : short_bound;
  // `n / area` is the smaller of the two ratios of bound to side, kept as a fraction so the
  // division comes last. For 3440x1440 in 1920x1080, n is 2,764,800 and area 4,953,600: width
  // 1920, height 803, made even as 802.
  const std::uint32_t n =
      std::min(saturating_mul(width_bound, height), saturating_mul(height_bound, width));
  const std::uint32_t area = std::max<std::uint32_t>(saturating_mul(width, height), 1);
  const std::uint64_t new_width = std::uint64_t{width} * n / area;
  const std::uint64_t new_height = std::uint64_t{height} * n / area;
  return {even(new_width > kU32Max ? width_bound : new_width),
          even(new_height > kU32Max ? height_bound : new_height)};
}

std::uint32_t snap_frame_rate(
    const std::optional<adapters::recording::muxer::Mp4FrameCadence>& cadence, std::uint32_t cap) {
  cap = std::max<std::uint32_t>(cap, 1);
  if (!cadence) return cap;
  const double typical = 1.0 / cadence->median_frame_seconds;
  const double average = static_cast<double>(cadence->sample_count) / cadence->duration_seconds;
  // The higher one wins, so dropped frames that pull the average down do not lower the rate: a
  // median of 60 and an average of 41.3 give 60.
  const std::uint32_t snapped = std::max(snap_measured(typical), snap_measured(average));
  if (snapped == 0) return cap;
  return std::min(snapped, cap);
}

Nv12Layout infer_nv12_layout(std::uint64_t length, std::uint32_t width, std::uint32_t height,
                             bool stride_known, std::uint32_t stride) {
  width = std::max<std::uint32_t>(width, 1);
  height = std::max<std::uint32_t>(height, 1);
  // NV12 takes stride * rows * 3 / 2 bytes; doubling the length keeps the tests in whole numbers.
  const std::uint64_t twice = 2 * length;
  auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); };
  if (stride_known && stride >= width) {
    return {stride, std::max(height, clamp32(twice / (3 * std::uint64_t{stride})))};
  }
  const std::array<std::uint64_t, 6> alignments = {1, 16, 32, 64, 128, 256};
  // Smallest padding first, with up to 16 extra rows: 3,133,440 bytes for 1920x1080 give stride
  // 1920 and 1088 rows.
  for (std::uint64_t align : alignments) {
    const std::uint64_t candidate = (std::uint64_t{width} + align - 1) / align * align;
    const std::uint64_t plane = 3 * candidate;
    if (twice % plane != 0) continue;
    const std::uint64_t rows = twice / plane;
    if (rows >= height && rows <= std::uint64_t{height} + 16) {
      return {clamp32(candidate), static_cast<std::uint32_t>(rows)};
    }
  }
  return {std::max(width, clamp32(twice / (3 * std::uint64_t{height}))), height};
}

EncoderRateSettings encoder_rate_settings(std::uint32_t bitrate) {
  const std::uint64_t tripled = std::uint64_t{bitrate} * 3;
  // One and a half times the bitrate, 12,000,000 for 8,000,000. Once the tripled value leaves 32
  // bits, the largest result of the other branch is used.
  const std::uint32_t max =
      tripled > kU32Max ? 2147483647u : static_cast<std::uint32_t>(tripled) / 2;
  return {1, bitrate, max};
}

}  // namespace torvex::commands::cloud::share_transcode
