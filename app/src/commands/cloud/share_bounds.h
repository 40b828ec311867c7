#pragma once
// The pure rules of the bounded re-encode: the target picture size, the
// delivered frame rate, the layout of a decoded NV12 buffer and the encoder's
// rate settings. The library upload uses `fit_within_bounds` for its log too.

#include <cstdint>
#include <optional>

#include "app/src/adapters/recording/muxer/cadence.h"

namespace torvex::commands::cloud::share_transcode {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

/// The largest even size inside the bounds (oriented like the source) that
/// keeps the source's aspect; a source already inside is only evened. A
/// zero side gives the bounds themselves.
PictureSize fit_within_bounds(std::uint32_t width, std::uint32_t height, std::uint32_t long_bound,
                              std::uint32_t short_bound);

/// The rate declared on the output: the source's typical and average rates
/// snapped to a standard rate (within 6 %), the larger of the two, at most
/// the cap (0 counts as 1). Without a usable cadence: the cap.
std::uint32_t snap_frame_rate(
    const std::optional<adapters::recording::muxer::Mp4FrameCadence>& cadence, std::uint32_t cap);

struct Nv12Layout {
  std::uint32_t stride = 0;
  std::uint32_t rows = 0;
  bool operator==(const Nv12Layout&) const = default;
};

/// Row stride and luma row count of an NV12 buffer of `length` bytes for a
/// `width` x `height` picture: the known stride when it is plausible, else
/// the first usual alignment whose row count is within 16 of the height.
Nv12Layout infer_nv12_layout(std::uint64_t length, std::uint32_t width, std::uint32_t height,
                             bool stride_known, std::uint32_t stride);

/// The rate-control values applied through the encoder's codec interface.
struct EncoderRateSettings {
  std::uint32_t rate_control_mode = 0;
  std::uint32_t mean_bitrate = 0;
  std::uint32_t max_bitrate = 0;
};

/// Peak-constrained VBR at `bitrate` with 1.5 x headroom; a maximum that
/// would not fit 32 bits is held at 2147483647.
EncoderRateSettings encoder_rate_settings(std::uint32_t bitrate);

}  // namespace torvex::commands::cloud::share_transcode
