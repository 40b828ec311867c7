#pragma once
// Where a captured image lands inside the output frame: the largest
// aspect-preserving fit, with even sizes and even offsets so NV12 chroma
// rows and columns line up with the picture's edges.

#include <cstdint>

namespace torvex::adapters::recording {

struct OutputRect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;

  std::uint32_t width() const { return right - left; }
  std::uint32_t height() const { return bottom - top; }
  friend bool operator==(const OutputRect&, const OutputRect&) = default;
};

/// The source size fitted into the output size: width and height even and
/// at least 2 (never beyond the output), centred at even offsets.
OutputRect fit_even_rect(std::uint32_t source_width, std::uint32_t source_height,
                         std::uint32_t output_width, std::uint32_t output_height);

}  // namespace torvex::adapters::recording
