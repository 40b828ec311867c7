/*
 * Opens an MP4 from memory, from a read copy or from a private mapping, and turns it into a track
 * description and lists of samples. Each way in first renames HEVC sample entries in its own view
 * of the bytes, then hands ownership of that view to the reader. The track functions work on an
 * opened reader and differ just in where they look for the hvcC payload, which parse_hvcc then
 * decodes. Sample reading comes last, by a track id taken from the description.
 */
#include "app/src/adapters/recording/muxer/source_tracks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_parse.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/segment_input.h"

namespace torvex::adapters::recording::muxer {
namespace {

Mp4MuxError malformed(std::span<const std::uint8_t> type, std::uint64_t size) {
  return Mp4MuxError::unsupported(
      fmt::format("malformed MP4 box while scanning trim metadata: type {} size {}",
                  box_type_text(type), size));
}

// Shows the movie box's "hvc1" entries to the reader as "hev1", in place:
// `make_writable` is told each 4-byte range before it is written.
template <typename MakeWritable>
MuxResult<void> patch_sample_entries(std::span<std::uint8_t> bytes, MakeWritable&& make_writable) {
  // Walks top-level boxes up to the movie box. Testing n >= 8 first keeps n - 8 from wrapping, and
  // a tail shorter than a box header is ignored.
  const std::uint64_t n = bytes.size();
  std::uint64_t at = 0;
  while (n >= 8 && at <= n - 8) {
    const std::span<const std::uint8_t> type(bytes.data() + at + 4, 4);
    std::uint64_t size = read_u32(bytes, at);
    std::uint64_t header = 8;
    if (size == 0) {
      // A size of 0 means the box runs to the end of the data, and a size of 1 means the real size
      // follows in 64 bits, which makes the header 16 bytes long.
      size = n - at;
    } else if (size == 1) {
      if (n - at < 16) {
        return std::unexpected(Mp4MuxError::unsupported("truncated extended MP4 box header"));
      }
      size = read_u64(bytes, at + 8);
      header = 16;
    }
    // A size below the header length could stop the walk from advancing. Comparing with n - at,
    // not at + size with n, keeps a huge 64-bit size from overflowing.
    if (size < header || size > n - at) return std::unexpected(malformed(type, size));
    if (std::memcmp(type.data(), "moov", 4) == 0) {
      // Searches the payload byte by byte, so nested boxes need no parsing. Just the two middle
      // letters differ between the names, and the length stays the same, so no box size or offset
      // changes.
      for (std::uint64_t i = at + header; i + 4 <= at + size; ++i) {
        if (std::memcmp(bytes.data() + i, "hvc1", 4) == 0) {
          if (auto writable = make_writable(i); !writable) return writable;
          bytes[i + 1] = 'e';
          bytes[i + 2] = 'v';
        }
      }
      // The walk ends at the first movie box; boxes after it are neither checked nor patched.
      return {};
    }
    at += size;
  }
  return {};
}

// For buffers that are already writable, where no page protection has to change.
MuxResult<void> patch_sample_entries(std::span<std::uint8_t> bytes) {
  return patch_sample_entries(bytes, [](std::uint64_t) -> MuxResult<void> { return {}; });
}

// Average frames per second, rounded down at each division and at least 1. 300 samples lasting
// 450000 at timescale 90000 make 5000 ms, so 300 * 1000 / 5000 = 60; 300 samples lasting 300300 at
// timescale 30000 make 10010 ms and give 29. The 128-bit type keeps the products from overflowing,
// and a track shorter than 1 ms gives 1 instead of a division by zero.
std::uint32_t frame_rate_of(const Mp4Track& t) {
  const unsigned __int128 timescale = std::max<std::uint32_t>(t.timescale, 1);
  const unsigned __int128 ms =
      static_cast<unsigned __int128>(t.media_duration) * 1000000 / timescale / 1000;
  if (ms == 0) return 1;
  const unsigned __int128 rate = static_cast<unsigned __int128>(t.sample_count) * 1000 / ms;
  return static_cast<std::uint32_t>(std::clamp<unsigned __int128>(rate, 1, 0xFFFFFFFFu));
}

// Values outside the accepted ranges, such as 0, 10, 18, 31 or 47, become 2, which is also the
// default in SourceAudioTrack.
std::uint8_t valid_object_type(std::uint8_t v) {
  const bool ok =
      (v >= 1 && v <= 9) || (v >= 12 && v <= 17) || (v >= 19 && v <= 30) || (v >= 32 && v <= 46);
  return ok ? v : 2;
}

// Needs t.aac to be set, which is why the caller tests is_aac() first. Without an esds the codec
// fields keep the defaults of SourceAudioTrack; with one, each out-of-range field falls back to
// its default by itself. Timescale and channel count are raised to at least 1.
SourceAudioTrack audio_track_of(const Mp4Track& t) {
  SourceAudioTrack a;
  a.track_id = t.track_id;
  a.timescale = std::max<std::uint32_t>(t.timescale, 1);
  a.channel_count = std::max<std::uint16_t>(t.aac->channel_count, 1);
  if (t.aac->has_esds) {
    a.avg_bitrate = t.aac->avg_bitrate;
    a.object_type = valid_object_type(t.aac->object_type);
    a.freq_index = t.aac->freq_index <= 12 ? t.aac->freq_index : 3;
    a.channel_config =
        t.aac->channel_config >= 1 && t.aac->channel_config <= 7 ? t.aac->channel_config : 2;
  }
  return a;
}

using HvccSearch = std::function<MuxResult<std::optional<Bytes>>()>;

// Builds the description from the reader's tables. The hvcC search is passed in as a callback
// because it depends on where the bytes live, and it runs for HEVC alone, so an H.264 source is
// not searched a second time.
MuxResult<SourceVideoTrack> tracks_of(const Mp4Reader& reader, const HvccSearch& search_hvcc) {
  const Mp4Track* video = nullptr;
  for (const Mp4Track& t : reader.tracks()) {
    // The first video track in the reader's order wins; later ones are ignored.
    if (t.is_video()) {
      video = &t;
      break;
    }
  }
  if (video == nullptr) {
    return std::unexpected(Mp4MuxError::unsupported(
        "native trim currently supports H.264 and HEVC video tracks only"));
  }
  SourceVideoTrack out;
  out.track_id = video->track_id;
  out.timescale = std::max<std::uint32_t>(video->timescale, 1);
  out.frame_rate = frame_rate_of(*video);
  if (video->avc) {
    out.codec = SourceCodec::H264;
    out.width = video->avc->width;
    out.height = video->avc->height;
    if (!video->avc->sps) return std::unexpected(Mp4MuxError::writer("avcC has no SPS entry"));
    if (!video->avc->pps) return std::unexpected(Mp4MuxError::writer("avcC has no PPS entry"));
    out.config = H264DecoderConfig{*video->avc->sps, *video->avc->pps};
  } else {
    out.codec = SourceCodec::Hevc;
    // The track header stores its size as 16.16 fixed point, so 0x07800000 gives a width of 1920.
    out.width = static_cast<std::uint16_t>(video->tkhd_width >> 16);
    out.height = static_cast<std::uint16_t>(video->tkhd_height >> 16);
    auto payload = search_hvcc();
    // Two levels of failure: the search itself may fail, or it may succeed and find no box.
    if (!payload) return std::unexpected(payload.error());
    if (!*payload)
      return std::unexpected(Mp4MuxError::invalid_hevc("source MP4 is missing hvcC box"));
    auto config = parse_hvcc(**payload);
    if (!config) return std::unexpected(config.error());
    out.config = std::move(*config);
  }
  // Track-id order keeps the output's audio order stable across readers.
  for (const Mp4Track& t : reader.tracks()) {
    if (t.is_aac()) out.audio_tracks.push_back(audio_track_of(t));
  }
  return out;
}

// A whole file mapped privately. Its pages are the page cache's own, so a
// large clip costs no freshly faulted buffer; the in-place entry patch
// copies only the pages it writes.
class MappedFileSource final : public ByteSource {
 public:
  // Takes over the mapping, which the destructor unmaps. The mapping must therefore outlive every
  // span given out by view() or bytes().
  MappedFileSource(std::uint8_t* data, std::size_t size)
      : data_(data), size_(size), view_(std::span<const std::uint8_t>(data, size)) {}
  // A copy would unmap the same range a second time.
  MappedFileSource(const MappedFileSource&) = delete;
  MappedFileSource& operator=(const MappedFileSource&) = delete;
  ~MappedFileSource() override { ::munmap(data_, size_); }

  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override {
    return view_.read_exact_at(offset, out);
  }
  std::expected<std::uint64_t, std::error_code> length() override { return view_.length(); }
  std::optional<std::span<const std::uint8_t>> view() const override { return view_.view(); }
  // The span is mutable, but the pages start out read-only: call make_writable for a range before
  // writing to it, or the write faults.
  std::span<std::uint8_t> bytes() const { return {data_, size_}; }
  /// Makes the pages holding bytes [offset, offset + 4) writable. Only pages
  /// that are then written are copied.
  MuxResult<void> make_writable(std::uint64_t offset) const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // mprotect needs a page-aligned start, so the address is rounded down while the end stays
    // exact. With 4096-byte pages, offset 4094 gives the range 0 to 4098, which covers both pages
    // that the four bytes touch.
    const auto from = reinterpret_cast<std::uintptr_t>(data_ + offset) & ~(page - 1);
    const auto to = reinterpret_cast<std::uintptr_t>(data_ + offset) + 4;
    if (::mprotect(reinterpret_cast<void*>(from), to - from, PROT_READ | PROT_WRITE) != 0) {
      return std::unexpected(Mp4MuxError::io({errno, std::system_category()}));
    }
    return {};
  }

 private:
  std::uint8_t* data_;
  std::size_t size_;
  MemorySource view_;
};

// Maps a regular, non-empty file read-only (and private: nothing written to
// it reaches the file) with its pages populated up front. None when the file
// cannot be mapped; the caller then reads it.
std::shared_ptr<MappedFileSource> map_whole_file(int fd, const struct stat& st) {
  // mmap rejects a length of 0, and st_size describes the contents of regular files, so other
  // inputs are left to the plain read.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return nullptr;
  if (static_cast<std::uint64_t>(st.st_size) > std::numeric_limits<std::size_t>::max()) {
    return nullptr;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Pages are mapped as they are read: the trim and the join copy sample
  // data file to file and read little more than the movie box here.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return nullptr;
  return std::make_shared<MappedFileSource>(static_cast<std::uint8_t*>(map), size);
}

}  // namespace

MuxResult<Mp4Reader> read_mp4_segment(Bytes bytes) {
  if (bytes.size() >= 8) {
    if (auto patched = patch_sample_entries(bytes); !patched) {
      return std::unexpected(patched.error());
    }
  }
  // Taken before the move below: function arguments have no fixed order of evaluation, so reading
  // the size in the same call could see an emptied vector.
  const std::uint64_t size = bytes.size();
  return Mp4Reader::open(std::make_shared<OwnedMemorySource>(std::move(bytes)), size);
}

MuxResult<Mp4Reader> read_mp4_file(const std::filesystem::path& path) {
  auto fail = [] { return std::unexpected(Mp4MuxError::io({errno, std::system_category()})); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail();
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    auto err = fail();
    ::close(fd);
    return err;
  }
  // Filled by the read alone: zeroing a buffer of the whole clip first costs
  // as much as the read. One spare byte shows whether the file grew.
  const std::size_t capacity = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
  std::size_t filled = 0;
  // Stops at the end of the file or when the spare byte is filled too. A file that shrank simply
  // ends early, and `filled`, not the size from fstat, is what counts afterwards.
  while (filled < capacity) {
    const ssize_t n = ::read(fd, buffer.get() + filled, capacity - filled);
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
  if (filled == capacity) {
    // It grew while being read: read it to its end the plain way.
    Bytes bytes;
    if (auto read = read_segment_file(path, bytes); !read) return std::unexpected(read.error());
    return read_mp4_segment(std::move(bytes));
  }
  if (filled >= 8) {
    if (auto patched = patch_sample_entries(std::span(buffer.get(), filled)); !patched) {
      return std::unexpected(patched.error());
    }
  }
  return Mp4Reader::open(std::make_shared<OwnedMemorySource>(std::move(buffer), filled), filled);
}

MuxResult<Mp4Reader> read_mp4_file_mapped(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Mp4MuxError::io({errno, std::system_category()}));
  struct stat st{};
  std::shared_ptr<MappedFileSource> mapped;
  if (::fstat(fd, &st) == 0) mapped = map_whole_file(fd, st);
  ::close(fd);
  // The mapping stays valid after its descriptor is closed. The fallback opens the path again, so
  // a failed fstat or mmap is not reported here; the plain read returns its own error if it fails
  // as well.
  if (!mapped) return read_mp4_file(path);
  const std::span<std::uint8_t> bytes = mapped->bytes();
  if (bytes.size() >= 8) {
    // Borrows `mapped` by reference, so the patch has to finish before the source is moved into
    // the reader.
    auto make_writable = [&](std::uint64_t at) { return mapped->make_writable(at); };
    if (auto patched = patch_sample_entries(bytes, make_writable); !patched) {
      return std::unexpected(patched.error());
    }
  }
  // The reader takes over the source, and the pages are unmapped when its last owner goes. `bytes`
  // was taken earlier because `mapped` may be empty once moved from.
  return Mp4Reader::open(std::move(mapped), bytes.size());
}

MuxResult<SourceVideoTrack> read_mp4_tracks(const Mp4Reader& reader,
                                            const std::filesystem::path& path) {
  // The callback opens the file afresh, so it sees the stored bytes and not the renamed entries in
  // the reader's view.
  return tracks_of(reader, [&]() -> MuxResult<std::optional<Bytes>> {
    auto file = FileSource::open(path);
    if (!file) return std::unexpected(Mp4MuxError::io(file.error()));
    auto length = file->length();
    if (!length) return std::unexpected(Mp4MuxError::io(length.error()));
    return find_hvcc_payload(*file, 0, *length, 0);
  });
}

MuxResult<SourceVideoTrack> read_mp4_tracks_in_bytes(const Mp4Reader& reader,
                                                     std::span<const std::uint8_t> bytes) {
  return tracks_of(reader, [&] { return find_hvcc_payload_in_bytes(bytes, 0, bytes.size(), 0); });
}

// Reads 23 fixed bytes, then the arrays: a type byte and a 16-bit count, followed by that many
// units, each behind a 16-bit length. Each step checks p.size() - at before it advances, so `at`
// never passes the end and the subtraction cannot wrap.
MuxResult<HevcDecoderConfig> parse_hvcc(std::span<const std::uint8_t> p) {
  auto bad = [](const char* text) { return std::unexpected(Mp4MuxError::invalid_hevc(text)); };
  if (p.size() < 23) return bad("hvcC payload is too short");
  if (p[0] != 1) return bad("unsupported hvcC configuration version");
  HevcDecoderConfig c;
  HevcProfileFacts& f = c.profile;
  f.general_profile_space = p[1] >> 6;
  f.general_tier_flag = (p[1] >> 5) & 1;
  f.general_profile_idc = p[1] & 0x1F;
  f.general_profile_compatibility_flags = read_u32(p, 2);
  f.general_constraint_indicator_flags = 0;
  // Joins six big-endian bytes into one 48-bit value.
  for (std::size_t i = 6; i < 12; ++i) {
    f.general_constraint_indicator_flags = f.general_constraint_indicator_flags << 8 | p[i];
  }
  f.general_level_idc = p[12];
  f.chroma_format_idc = p[16] & 3;
  f.bit_depth_luma_minus8 = p[17] & 7;
  f.bit_depth_chroma_minus8 = p[18] & 7;
  // A stored 0 means the layer count is unknown; it is reported as 1.
  f.num_temporal_layers = std::max<std::uint8_t>((p[21] >> 3) & 7, 1);
  f.temporal_id_nested = (p[21] >> 2) & 1;
  const unsigned arrays = p[22];
  if (arrays == 0) return bad("hvcC missing VPS");
  bool have[3] = {false, false, false};
  Bytes* slot[3] = {&c.vps, &c.sps, &c.pps};
  std::size_t at = 23;
  for (unsigned a = 0; a < arrays; ++a) {
    if (p.size() - at < 3) return bad("truncated hvcC array header");
    // The low six bits are the NAL type, so 0xA0 gives 32, a VPS.
    const unsigned type = p[at] & 0x3F;
    const unsigned count = static_cast<unsigned>(p[at + 1] << 8 | p[at + 2]);
    at += 3;
    for (unsigned n = 0; n < count; ++n) {
      if (p.size() - at < 2) return bad("truncated hvcC NAL length");
      const std::size_t len = static_cast<std::size_t>(p[at] << 8 | p[at + 1]);
      at += 2;
      if (p.size() - at < len) return bad("truncated hvcC NAL payload");
      // Types 32, 33 and 34 are VPS, SPS and PPS and map to slots 0, 1 and 2. The first unit of
      // each type is kept; repeats and other types are stepped over, though their lengths must
      // still fit.
      if (type >= 32 && type <= 34 && !have[type - 32]) {
        slot[type - 32]->assign(p.begin() + at, p.begin() + at + len);
        have[type - 32] = true;
      }
      at += len;
    }
  }
  if (!have[0]) return bad("hvcC missing VPS");
  if (!have[1]) return bad("hvcC missing SPS");
  if (!have[2]) return bad("hvcC missing PPS");
  return c;
}

// Walks the sample tables with a cursor and fetches the bytes of each sample as it goes. An error
// discards what was collected, while the early stop of WholePart returns it.
MuxResult<std::vector<SourceSample>> read_track_samples(const Mp4Reader& reader,
                                                        std::uint32_t track_id, SampleReach reach) {
  const Mp4Track* track = reader.track(track_id);
  if (track == nullptr) {
    return std::unexpected(Mp4MuxError::writer(fmt::format("track {} not found", track_id)));
  }
  std::vector<SourceSample> samples;
  // The count was checked against the tables when the reader opened; still
  // bound the reservation by what the placed samples can hold.
  samples.reserve(std::min<std::size_t>(track->sample_count, 1u << 20));
  Mp4SampleCursor cursor(*track);
  for (std::uint64_t n = 0; n < track->sample_count; ++n) {
    auto info = cursor.next();
    if (!info) return std::unexpected(info.error());
    // The cursor can succeed without giving a sample; such an entry is skipped and the walk goes
    // on.
    if (!*info) continue;
    // Tested before the read, so a source that ends early gives a shorter list instead of an
    // error. Stopping, rather than skipping, leaves no gap in the middle of the result.
    if (reach == SampleReach::WholePart && !reader.holds(**info)) break;
    auto data = reader.read_sample_bytes(**info);
    if (!data) return std::unexpected(data.error());
    samples.push_back({(*info)->decode_time, (*info)->duration, (*info)->composition_offset,
                       (*info)->is_sync, std::move(*data)});
  }
  return samples;
}

}  // namespace torvex::adapters::recording::muxer
