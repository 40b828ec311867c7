/*
 * Writes a small uncompressed AVI test clip: the geometry is derived from the settings, one still
 * gradient frame is built, and that frame is written repeatedly with an index after it. The file
 * object tracks its write position, so a RIFF size can start as zero and be filled in once its
 * chunk is complete. The first failing step ends the write with an error text; a file already
 * created is then closed but stays on disk as far as it got.
 */
#include "app/src/adapters/recording/synthetic_clip.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/src/adapters/recording/recording_error.h"

namespace torvex::adapters::recording {
namespace {

// Limits the frames in the file, not the `seconds` value of the geometry.
constexpr std::uint32_t kMaxWrittenSeconds = 10;

// A file written little-endian at the current position, with chunk sizes
// patched in once the chunk is complete.
class AviFile {
 public:
  ~AviFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  std::expected<void, std::string> create(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail();
    return {};
  }

  // `write` may take only part of the data or be interrupted by a signal, so the loop goes on from
  // what was accepted. `position_` grows only by bytes really written, which the size patches rely
  // on.
  std::expected<void, std::string> bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail();
      }
      p += n;
      size -= static_cast<std::size_t>(n);
      position_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  // Reads exactly four bytes, so shorter codes need their padding space, as in "AVI " and "DIB ".
  std::expected<void, std::string> tag(std::string_view fourcc) { return bytes(fourcc.data(), 4); }
  std::expected<void, std::string> u32(std::uint32_t v) {
    std::array<std::uint8_t, 4> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                  static_cast<std::uint8_t>(v >> 16),
                                  static_cast<std::uint8_t>(v >> 24)};
    return bytes(b.data(), b.size());
  }
  std::expected<void, std::string> u16(std::uint16_t v) {
    std::array<std::uint8_t, 2> b{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    return bytes(b.data(), b.size());
  }

  /// Writes a zero size and returns where it lies.
  std::expected<std::uint64_t, std::string> size_placeholder() {
    std::uint64_t at = position_;
    if (auto ok = u32(0); !ok) return std::unexpected(ok.error());
    return at;
  }
  /// Writes the length from just after the size field to here, then returns
  /// to the end.
  std::expected<void, std::string> patch_size(std::uint64_t at) {
    // Kept before seeking, because writing the size moves `position_` too. A size field at 4 in a
    // file that ends at 1000 gets 1000 - 4 - 4 = 992.
    const std::uint64_t end = position_;
    const auto size = static_cast<std::uint32_t>(end - at - 4);
    if (::lseek(fd_, static_cast<off_t>(at), SEEK_SET) < 0) return fail();
    position_ = at;
    if (auto ok = u32(size); !ok) return ok;
    if (::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) return fail();
    position_ = end;
    return {};
  }

  std::uint64_t position() const { return position_; }

  std::expected<void, std::string> close() {
    // Cleared before the result is known, so the destructor does not close the descriptor a second
    // time even when this close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail();
    return {};
  }

 private:
  std::unexpected<std::string> fail() const { return std::unexpected(io_error_text(errno)); }

  int fd_ = -1;
  std::uint64_t position_ = 0;
};

// Returns the error from the enclosing function and drops any value, which is why
// `size_placeholder` results are checked by hand.
#define TRY(expr)                                                  \
  do {                                                             \
    if (auto _r = (expr); !_r) return std::unexpected(_r.error()); \
  } while (0)

// Leaves the RIFF size open and hands its position back through `riff_size`, since that chunk ends
// only after the frames and the index.
std::expected<void, std::string> write_headers(AviFile& f, const SyntheticClipGeometry& g,
                                               std::uint64_t& riff_size) {
  TRY(f.tag("RIFF"));
  auto riff = f.size_placeholder();
  if (!riff) return std::unexpected(riff.error());
  riff_size = *riff;
  TRY(f.tag("AVI "));

  TRY(f.tag("LIST"));
  auto hdrl = f.size_placeholder();
  if (!hdrl) return std::unexpected(hdrl.error());
  TRY(f.tag("hdrl"));
  TRY(f.tag("avih"));
  TRY(f.u32(56));
  // Microseconds per frame, 33333 at 30 fps. The frame rate must not be 0, which
  // `synthetic_clip_geometry` ensures.
  TRY(f.u32(1'000'000 / g.fps));
  TRY(f.u32(g.fps * g.frame_size));
  TRY(f.u32(0));   // padding granularity
  TRY(f.u32(16));  // has index
  TRY(f.u32(g.frame_count));
  TRY(f.u32(0));  // initial frames
  TRY(f.u32(1));  // streams
  TRY(f.u32(g.frame_size));
  TRY(f.u32(g.width));
  TRY(f.u32(g.height));
  for (int i = 0; i < 4; ++i) TRY(f.u32(0));

  TRY(f.tag("LIST"));
  auto strl = f.size_placeholder();
  if (!strl) return std::unexpected(strl.error());
  TRY(f.tag("strl"));
  TRY(f.tag("strh"));
  TRY(f.u32(56));
  TRY(f.tag("vids"));
  TRY(f.tag("DIB "));
  TRY(f.u32(0));  // flags
  TRY(f.u16(0));  // priority
  TRY(f.u16(0));  // language
  TRY(f.u32(0));  // initial frames
  TRY(f.u32(1));  // scale
  // Rate divided by the scale above gives frames per second, so a scale of 1 lets the rate be the
  // plain fps.
  TRY(f.u32(g.fps));
  TRY(f.u32(0));  // start
  TRY(f.u32(g.frame_count));
  TRY(f.u32(g.frame_size));
  TRY(f.u32(0xFFFFFFFFu));  // quality: driver default
  TRY(f.u32(0));            // sample size
  TRY(f.u16(0));
  TRY(f.u16(0));
  TRY(f.u16(static_cast<std::uint16_t>(g.width)));
  TRY(f.u16(static_cast<std::uint16_t>(g.height)));

  TRY(f.tag("strf"));
  TRY(f.u32(40));
  TRY(f.u32(40));
  TRY(f.u32(g.width));
  TRY(f.u32(g.height));  // positive: bottom-up rows
  TRY(f.u16(1));
  TRY(f.u16(24));
  TRY(f.u32(0));  // uncompressed RGB
  TRY(f.u32(g.frame_size));
  for (int i = 0; i < 4; ++i) TRY(f.u32(0));
  // Both lists end here, the stream list inside the header list, so their sizes are patched at the
  // same end position.
  TRY(f.patch_size(*strl));
  TRY(f.patch_size(*hdrl));
  return {};
}

}  // namespace

SyntheticClipGeometry synthetic_clip_geometry(const records::RecordingSessionConfig& settings,
                                              std::uint32_t requested_seconds) {
  SyntheticClipGeometry g;
  g.width = std::clamp(settings.resolution.width, 2u, 640u);
  g.height = std::clamp(settings.resolution.height, 2u, 360u);
  g.fps = std::clamp(settings.target_fps, 1u, 30u);
  // `std::clamp` needs its upper bound at or above the lower one, so a buffer of 0 seconds is
  // raised to 1.
  g.seconds = std::clamp(requested_seconds, 1u, std::max(settings.buffer_seconds, 1u));
  // With 30 seconds asked, a 60-second buffer and 30 fps, `seconds` is 30 but only 10 * 30 = 300
  // frames are written.
  g.frame_count = std::min(g.seconds, kMaxWrittenSeconds) * g.fps;
  // Bitmap rows are padded to a multiple of 4 bytes: a width of 6 needs 18 bytes and gets 20.
  g.stride = (3 * g.width + 3) / 4 * 4;
  g.frame_size = g.stride * g.height;
  return g;
}

// Pixels are stored blue, green, red: blue rises along the row, green from row to row, and red
// stays at 128. Row padding keeps the initial zeros.
std::vector<std::uint8_t> synthetic_frame(const SyntheticClipGeometry& g) {
  std::vector<std::uint8_t> frame(g.frame_size, 0);
  for (std::uint32_t y = 0; y < g.height; ++y) {
    std::uint8_t* row = frame.data() + static_cast<std::size_t>(y) * g.stride;
    for (std::uint32_t x = 0; x < g.width; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x % 255);
      row[3 * x + 1] = static_cast<std::uint8_t>(y % 255);
      row[3 * x + 2] = 128;
    }
  }
  return frame;
}

std::expected<void, std::string> write_synthetic_avi(const std::filesystem::path& path,
                                                     const SyntheticClipGeometry& g) {
  AviFile f;
  TRY(f.create(path));
  std::uint64_t riff = 0;
  TRY(write_headers(f, g, riff));

  TRY(f.tag("LIST"));
  auto movi = f.size_placeholder();
  if (!movi) return std::unexpected(movi.error());
  TRY(f.tag("movi"));
  const std::uint64_t movi_data = f.position();
  const auto frame = synthetic_frame(g);
  // RIFF chunks start at even offsets, so an odd-sized frame is followed by one byte that its
  // chunk size does not count.
  const bool pad = g.frame_size % 2 != 0;
  static constexpr std::uint8_t kZero = 0;
  std::vector<std::uint32_t> offsets;
  offsets.reserve(g.frame_count);
  for (std::uint32_t i = 0; i < g.frame_count; ++i) {
    offsets.push_back(static_cast<std::uint32_t>(f.position() - movi_data));
    TRY(f.tag("00db"));
    TRY(f.u32(g.frame_size));
    TRY(f.bytes(frame.data(), frame.size()));
    if (pad) TRY(f.bytes(&kZero, 1));
  }
  TRY(f.patch_size(*movi));

  TRY(f.tag("idx1"));
  // Each index entry is four 4-byte fields, so 300 frames take 4800 bytes.
  TRY(f.u32(16 * g.frame_count));
  for (std::uint32_t offset : offsets) {
    TRY(f.tag("00db"));
    TRY(f.u32(16));  // key frame
    TRY(f.u32(offset));
    TRY(f.u32(g.frame_size));
  }
  // Patched last because the RIFF chunk spans everything after its size field, the index included.
  TRY(f.patch_size(riff));
  // Closed explicitly because the destructor would drop a close error.
  TRY(f.close());
  return {};
}

#undef TRY

}  // namespace torvex::adapters::recording
