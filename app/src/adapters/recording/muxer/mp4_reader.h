#pragma once
// The general MP4 box reader: ftyp, the movie box tree, the tracks by id and
// whether movie fragments follow, read over a file or a buffer. Only the
// movie box is held in memory; sample bytes are read when asked for. Its
// failures carry the Writer variant. Owned by one thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

/// The first SPS and PPS of an `avcC` and the `avc1` entry's size.
struct AvcEntry {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
};

/// An `mp4a` entry and the raw fields of its `esds`, when it has one.
struct AacEntry {
  std::uint16_t channel_count = 0;
  bool has_esds = false;
  std::uint32_t avg_bitrate = 0;
  std::uint8_t object_type = 0;
  std::uint8_t freq_index = 0;
  std::uint8_t channel_config = 0;
};

struct StscEntry {
  std::uint32_t first_chunk = 0;
  std::uint32_t samples_per_chunk = 0;
};

struct Mp4Track {
  std::uint32_t track_id = 0;
  std::array<std::uint8_t, 4> handler{};
  std::uint32_t timescale = 0;
  std::uint64_t media_duration = 0;
  /// 16.16 fixed point, from `tkhd`.
  std::uint32_t tkhd_width = 0;
  std::uint32_t tkhd_height = 0;
  bool has_hev1 = false;
  bool has_vp09 = false;
  std::optional<AvcEntry> avc;
  std::optional<AacEntry> aac;
  /// (count, delta)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  /// (count, offset); empty without `ctts`.
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;
  /// Sync sample numbers (1-based); none without `stss`.
  std::optional<std::vector<std::uint32_t>> stss;
  std::vector<StscEntry> stsc;
  std::uint32_t constant_size = 0;
  std::uint32_t sample_count = 0;
  std::vector<std::uint32_t> sizes;  // empty when constant_size != 0
  std::vector<std::uint64_t> chunk_offsets;

  bool is_video() const { return avc.has_value() || has_hev1; }
  /// AAC: an mp4a entry and no video entry.
  bool is_aac() const { return aac.has_value() && !is_video() && !has_vp09; }
};

/// One sample as the tables place it.
struct Mp4SampleInfo {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint64_t decode_time = 0;
  std::uint32_t duration = 0;
  std::int32_t composition_offset = 0;
  bool is_sync = false;
};

/// The bytes of one sample: a view into the buffer they were read from, which
/// it keeps alive, or bytes of its own. Immutable.
class SampleData {
 public:
  SampleData() = default;
  explicit SampleData(Bytes bytes);
  explicit SampleData(SharedBytes bytes);
  SampleData(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  std::span<const std::uint8_t> bytes() const { return view_; }
  operator std::span<const std::uint8_t>() const { return view_; }
  std::size_t size() const { return view_.size(); }
  const std::uint8_t* data() const { return view_.data(); }
  bool operator==(const SampleData& other) const;
  bool operator==(const Bytes& other) const;

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> view_;
};

/// Walks a track's samples in order without building per-sample tables.
class Mp4SampleCursor {
 public:
  explicit Mp4SampleCursor(const Mp4Track& track) : track_(&track) {}
  /// Sample `number()` (1-based): its placement, none when the chunk tables
  /// do not place it (such samples are skipped), or Writer when `stts` does
  /// not cover it. Call only while number() <= sample_count.
  MuxResult<std::optional<Mp4SampleInfo>> next();
  std::uint32_t number() const { return index_ + 1; }

 private:
  const Mp4Track* track_;
  std::uint32_t index_ = 0;
  std::size_t stts_run_ = 0;
  std::uint32_t stts_used_ = 0;
  std::uint64_t decode_time_ = 0;
  std::size_t ctts_run_ = 0;
  std::uint32_t ctts_used_ = 0;
  std::size_t stss_at_ = 0;
  std::size_t stsc_at_ = 0;
  std::uint32_t chunk_ = 0;  // 1-based, 0 before the first
  std::uint32_t left_in_chunk_ = 0;
  std::uint64_t chunk_pos_ = 0;
  bool chunks_done_ = false;
};

class Mp4Reader {
 public:
  /// Reads the header of `size` bytes of `source`: ftyp and moov are
  /// required; `moof` boxes mark the file as fragmented.
  static MuxResult<Mp4Reader> open(std::shared_ptr<ByteSource> source, std::uint64_t size);

  /// Sorted by track id.
  const std::vector<Mp4Track>& tracks() const { return tracks_; }
  const Mp4Track* track(std::uint32_t id) const;
  bool fragmented() const { return fragments_ > 0; }
  std::span<const std::uint8_t> major_brand() const { return major_brand_; }
  /// The bytes of one sample (a view when the source is in memory); Writer
  /// when they lie outside the source.
  MuxResult<SampleData> read_sample_bytes(const Mp4SampleInfo& sample) const;
  /// All of the source's bytes, when they are in memory or mapped.
  std::optional<std::span<const std::uint8_t>> bytes() const { return source_->view(); }
  /// Whether the sample's bytes lie inside the source (a file cut short in
  /// its media data holds only the first ones).
  bool holds(const Mp4SampleInfo& sample) const {
    return sample.offset <= size_ && sample.size <= size_ - sample.offset;
  }

 private:
  std::shared_ptr<ByteSource> source_;
  std::uint64_t size_ = 0;
  std::array<std::uint8_t, 4> major_brand_{};
  std::vector<Mp4Track> tracks_;
  std::size_t fragments_ = 0;
};

/// A source over bytes it owns: a vector, or a buffer filled by a read.
class OwnedMemorySource final : public ByteSource {
 public:
  explicit OwnedMemorySource(Bytes bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  OwnedMemorySource(std::unique_ptr<std::uint8_t[]> buffer, std::size_t size)
      : buffer_(std::move(buffer)), view_(std::span<const std::uint8_t>(buffer_.get(), size)) {}
  std::expected<void, std::error_code> read_exact_at(std::uint64_t offset,
                                                     std::span<std::uint8_t> out) override {
    return view_.read_exact_at(offset, out);
  }
  std::expected<std::uint64_t, std::error_code> length() override { return view_.length(); }
  std::optional<std::span<const std::uint8_t>> view() const override { return view_.view(); }

 private:
  Bytes bytes_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  MemorySource view_;
};

}  // namespace torvex::adapters::recording::muxer
