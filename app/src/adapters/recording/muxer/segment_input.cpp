/*
 * Loads segment bytes and realigns audio once leading video has been dropped. A segment already in
 * memory is handed out as the same shared buffer, while one on disk goes through the file reader
 * into a new buffer. The audio cut works separately, on tracks the caller owns, and changes them
 * in place.
 */
#include "app/src/adapters/recording/muxer/segment_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
MuxResult<void> read_segment_file(const std::filesystem::path& path, Bytes& out) {
  auto fail = [] { return std::unexpected(Mp4MuxError::io({errno, std::system_category()})); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // The error is built before close, which may overwrite errno.
    auto err = fail();
    ::close(fd);
    return err;
  }
  // The size is a hint: the file is read to its end even if it changes. One
  // spare byte lets the final read see the end without growing the buffer.
  out.resize(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1);
  std::size_t filled = 0;
  while (true) {
    // For a file of 1000 bytes the buffer holds 1001, so the read after byte 1000 returns 0 and
    // ends the loop. If the file grew, the buffer fills and doubles to 2002.
    if (filled == out.size()) out.resize(out.size() * 2);
    ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = fail();
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(filled);
  return {};
}

MuxResult<SharedBytes> read_segment_bytes(const RingSegment& segment) {
  if (segment.memory) return segment.memory;
  auto bytes = std::make_shared<Bytes>();
  if (auto read = read_segment_file(segment.path, *bytes); !read) {
    return std::unexpected(read.error());
  }
  return SharedBytes(std::move(bytes));
}

void cut_audio_lead(std::span<ClipAudioTrack> tracks, std::uint64_t dropped_video_units,
                    std::uint32_t video_timescale) {
  if (tracks.empty() || dropped_video_units == 0) return;
  const std::uint64_t video_rate = std::max<std::uint32_t>(video_timescale, 1);
  for (ClipAudioTrack& track : tracks) {
    const std::uint64_t rate = std::max<std::uint32_t>(track.sample_rate, 1);
    // With 3000 units dropped at timescale 90000 and audio at 48000, the cut is 1600: a sample
    // starting at 1024 goes, one at 2048 moves to 448.
    const std::uint64_t cut = base::mul_div_u64(dropped_video_units, rate, video_rate);
    std::erase_if(track.samples, [cut](const AudioSample& s) { return s.start_time < cut; });
    for (AudioSample& s : track.samples) s.start_time = base::sat_sub(s.start_time, cut);
  }
}

}  // namespace torvex::adapters::recording::muxer
