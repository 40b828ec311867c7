/*
 * Turns the box structure of an MP4 into track tables and walks those tables to find where a
 * sample's bytes lie. Mp4Reader::open scans the top-level box headers through the ByteSource,
 * loads the movie box and passes its trak boxes to parse_trak, which descends through parse_stbl
 * and parse_stsd. The run-length tables are kept as runs in Mp4Track. Mp4SampleCursor then steps
 * through them together in one forward pass, and read_sample_bytes fetches the bytes it placed.
 */
#include "app/src/adapters/recording/muxer/mp4_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/bitstream.h"
#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
namespace {

// 64 MiB, box header included. open compares the declared moov size with it before allocating a
// buffer of that size.
constexpr std::uint64_t kMaxMoov = 64ull << 20;

Mp4MuxError fail(std::string text) { return Mp4MuxError::writer(std::move(text)); }

// The payload is a view without ownership: it is valid while the buffer that was parsed lives.
struct Box {
  std::array<std::uint8_t, 4> type{};
  std::span<const std::uint8_t> payload;
  // Compares exactly four bytes, so `code` must be at least four characters long.
  bool is(std::string_view code) const { return std::memcmp(type.data(), code.data(), 4) == 0; }
};

// Children of a payload; sizes 0 (to the end) and 1 (64-bit) are accepted.
MuxResult<std::vector<Box>> children_of(std::span<const std::uint8_t> payload) {
  std::vector<Box> out;
  // Fewer than 8 bytes left cannot hold a header; such a tail is ignored, not reported.
  while (payload.size() >= 8) {
    Box box;
    std::memcpy(box.type.data(), payload.data() + 4, 4);
    std::uint64_t size = read_u32(payload, 0);
    std::size_t header = 8;
    if (size == 0) {
      // Size 0 takes all that is left, so this box becomes the last child.
      size = payload.size();
    } else if (size == 1) {
      if (payload.size() < 16) return std::unexpected(fail("truncated 64-bit box header"));
      size = read_u64(payload, 8);
      header = 16;
    }
    // The lower bound makes each pass consume at least 8 bytes, so the loop ends; the upper bound
    // keeps both subspan calls in range. A 32-bit size of 5, for example, is rejected because it
    // is smaller than its own header.
    if (size < header || size > payload.size()) {
      return std::unexpected(
          fail(fmt::format("box {:?} of size {} does not fit its parent",
                           std::string(box.type.begin(), box.type.end()), size)));
    }
    box.payload = payload.subspan(header, static_cast<std::size_t>(size) - header);
    out.push_back(box);
    payload = payload.subspan(static_cast<std::size_t>(size));
  }
  return out;
}

// Bounds-checked big-endian reads over a payload.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool has(std::size_t at, std::size_t n) const {
    // Subtracts instead of adding, so a huge `n` cannot wrap around. With 10 bytes, at = 8 and n =
    // 2 passes (2 <= 2), and n = 3 does not.
    return at <= bytes_.size() && n <= bytes_.size() - at;
  }
  // u8 and u16 index the span directly, so callers establish the range with has() first.
  std::uint8_t u8(std::size_t at) const { return bytes_[at]; }
  std::uint16_t u16(std::size_t at) const {
    return static_cast<std::uint16_t>(bytes_[at] << 8 | bytes_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const { return read_u32(bytes_, at); }
  std::uint64_t u64(std::size_t at) const { return read_u64(bytes_, at); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A table box: version/flags, entry count, `entry_size` bytes per entry. The
// count must fit the box before anything is reserved for it.
MuxResult<std::uint32_t> table_count(std::string_view name, const Fields& f, std::size_t entry_size,
                                     std::size_t header = 8) {
  if (!f.has(0, header)) return std::unexpected(fail(fmt::format("truncated {} box", name)));
  // The count is the last four bytes of the header: at offset 4 for the usual 8 bytes, at offset 8
  // for stsz, which passes 12.
  const std::uint32_t count = f.u32(header - 4);
  // Multiplied in 64 bits: 0x20000000 entries of 8 bytes would wrap to 0 in 32 bits and pass.
  // Bytes left over after the entries are accepted.
  if (std::uint64_t{count} * entry_size > f.size() - header) {
    return std::unexpected(fail(fmt::format("{} entry count exceeds its box", name)));
  }
  return count;
}

// Truncation is no error here: parsing stops and the parameter sets found so far stay in the
// entry.
void parse_avcc(std::span<const std::uint8_t> p, AvcEntry& entry) {
  Fields f(p);
  if (!f.has(0, 6)) return;
  std::size_t at = 6;
  // The count is in the low five bits, so 0xE1 means one SPS.
  const unsigned sps_count = f.u8(5) & 0x1F;
  for (unsigned i = 0; i < sps_count; ++i) {
    // The first test must come first: it makes reading the 16-bit length in the second one valid.
    if (!f.has(at, 2) || !f.has(at + 2, f.u16(at))) return;
    const std::size_t n = f.u16(at);
    // Just the first SPS is kept, but later ones are still stepped over because the PPS count
    // follows the last of them.
    if (!entry.sps) entry.sps = Bytes(p.begin() + at + 2, p.begin() + at + 2 + n);
    at += 2 + n;
  }
  if (!f.has(at, 1)) return;
  const unsigned pps_count = f.u8(at++);
  for (unsigned i = 0; i < pps_count; ++i) {
    if (!f.has(at, 2) || !f.has(at + 2, f.u16(at))) return;
    const std::size_t n = f.u16(at);
    if (!entry.pps) entry.pps = Bytes(p.begin() + at + 2, p.begin() + at + 2 + n);
    at += 2 + n;
  }
}

// One descriptor of an esds: tag, length (up to four 7-bit groups), body.
bool next_descriptor(std::span<const std::uint8_t>& in, std::uint8_t& tag,
                     std::span<const std::uint8_t>& body) {
  // On failure `in` and `body` are left as they were, though `tag` may already have changed.
  if (in.empty()) return false;
  tag = in[0];
  std::size_t at = 1;
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= in.size()) return false;
    const std::uint8_t b = in[at++];
    // Each byte adds seven bits and its top bit says that another follows: 0x81 0x05 gives 1 << 7
    // | 5 = 133. Four groups make at most 28 bits, so the value fits.
    length = length << 7 | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  if (length > in.size() - at) return false;
  body = in.subspan(at, length);
  in = in.subspan(at + length);
  return true;
}

// Descends through nested descriptors: tag 3 (elementary stream), tag 4 (decoder configuration),
// tag 5 (the AAC configuration). The first usable one at each level decides, and siblings with
// other tags are skipped. Fields are stored as they are read, so a descriptor cut short leaves the
// entry partly filled without an error.
void parse_esds(std::span<const std::uint8_t> payload, AacEntry& entry) {
  if (payload.size() < 4) return;
  std::span<const std::uint8_t> in = payload.subspan(4), body;
  std::uint8_t tag = 0;
  entry.has_esds = true;
  // Stays 15 when no configuration can be read; the member's default of 0 would be a real
  // frequency index.
  entry.freq_index = 15;
  while (next_descriptor(in, tag, body)) {
    if (tag != 3 || body.size() < 3) continue;
    const std::uint8_t flags = body[2];
    std::size_t at = 3;
    // Three optional fields may follow the flags, and each moves the start of the nested
    // descriptors: 2 bytes, a length-prefixed string, 2 bytes. With flags 0 the descriptors begin
    // at offset 3.
    if (flags & 0x80) at += 2;
    if ((flags & 0x40) && at < body.size()) at += 1 + body[at];
    if (flags & 0x20) at += 2;
    // The steps above can run past the body, so this must precede the subspan.
    if (at > body.size()) return;
    std::span<const std::uint8_t> es = body.subspan(at), dc;
    while (next_descriptor(es, tag, dc)) {
      if (tag != 4 || dc.size() < 13) continue;
      // The average bitrate is the last of the 13 fixed bytes' fields; nested descriptors start
      // right after it.
      entry.avg_bitrate = read_u32(dc, 9);
      std::span<const std::uint8_t> inner = dc.subspan(13), dsi;
      while (next_descriptor(inner, tag, dsi)) {
        if (tag != 5 || dsi.empty()) continue;
        BitReader bits(dsi);
        auto object = bits.read_bits(5);
        if (!object) return;
        std::uint32_t ot = *object;
        // 31 is an escape: six more bits follow, so an extension of 10 gives type 42. The largest
        // result is 95, which fits the 8-bit member.
        if (ot == 31) {
          auto ext = bits.read_bits(6);
          if (!ext) return;
          ot = 32 + *ext;
        }
        entry.object_type = static_cast<std::uint8_t>(ot);
        // For the bytes 0x11 0x90 the bits split into 00010, 0011 and 0010: object type 2,
        // frequency index 3, channel configuration 2.
        auto freq = bits.read_bits(4);
        if (!freq) return;
        entry.freq_index = static_cast<std::uint8_t>(*freq);
        // Index 15 announces an explicit 24-bit rate. It is read to reach the channel bits behind
        // it, and its value is dropped.
        if (*freq == 15 && !bits.read_bits(24)) return;
        auto channels = bits.read_bits(4);
        if (channels) entry.channel_config = static_cast<std::uint8_t>(*channels);
        return;
      }
      return;
    }
    return;
  }
}

// Folds the sample entries into one track: flags accumulate, while the first avc1 and the first
// mp4a win. The first 8 bytes are version, flags and entry count; the count is not consulted, as
// the entries are walked to the end of the box.
MuxResult<void> parse_stsd(std::span<const std::uint8_t> payload, Mp4Track& track) {
  if (payload.size() < 8) return std::unexpected(fail("truncated stsd box"));
  auto entries = children_of(payload.subspan(8));
  if (!entries) return std::unexpected(entries.error());
  for (const Box& entry : *entries) {
    Fields f(entry.payload);
    if (entry.is("avc1") || entry.is("hev1") || entry.is("hvc1")) {
      // A visual sample entry has 78 fixed bytes before its child boxes; width and height lie
      // within them.
      if (!f.has(0, 78)) return std::unexpected(fail("truncated visual sample entry"));
      if (!entry.is("avc1")) {
        // hev1 and hvc1 share this flag, and nothing else of the entry is parsed.
        track.has_hev1 = true;
        continue;
      }
      AvcEntry avc;
      avc.width = f.u16(24);
      avc.height = f.u16(26);
      auto kids = children_of(entry.payload.subspan(78));
      if (!kids) return std::unexpected(kids.error());
      for (const Box& k : *kids) {
        if (k.is("avcC")) parse_avcc(k.payload, avc);
      }
      // Stored even when no avcC gave parameter sets, so the track still counts as video and
      // callers must test sps and pps.
      if (!track.avc) track.avc = std::move(avc);
    } else if (entry.is("vp09")) {
      track.has_vp09 = true;
    } else if (entry.is("mp4a")) {
      if (!f.has(0, 28)) return std::unexpected(fail("truncated audio sample entry"));
      AacEntry aac;
      aac.channel_count = f.u16(16);
      // The version at offset 8 decides where child boxes begin: 28 bytes for version 0, 44 for
      // version 1, 64 for version 2.
      std::size_t fixed = 28;
      if (f.u16(8) == 1) fixed += 16;
      if (f.u16(8) == 2) fixed += 36;
      // An entry shorter than its version's fixed part is still recorded, with has_esds false.
      if (f.has(0, fixed)) {
        auto kids = children_of(entry.payload.subspan(fixed));
        if (!kids) return std::unexpected(kids.error());
        for (const Box& k : *kids) {
          if (k.is("esds")) parse_esds(k.payload, aac);
        }
      }
      if (!track.aac) track.aac = aac;
    }
  }
  return {};
}

// Boxes may come in any order. If one is repeated, stts, ctts and stsc runs are appended, while
// stss, stsz and the chunk offsets replace the earlier ones.
MuxResult<void> parse_stbl(std::span<const std::uint8_t> payload, Mp4Track& track,
                           std::uint64_t source_size) {
  auto boxes = children_of(payload);
  if (!boxes) return std::unexpected(boxes.error());
  bool have_stsz = false;
  for (const Box& b : *boxes) {
    const Fields f(b.payload);
    if (b.is("stsd")) {
      if (auto r = parse_stsd(b.payload, track); !r) return r;
    } else if (b.is("stts") || b.is("ctts")) {
      auto n = table_count(b.is("stts") ? "stts" : "ctts", f, 8);
      if (!n) return std::unexpected(n.error());
      for (std::uint32_t i = 0; i < *n; ++i) {
        const std::uint32_t count = f.u32(8 + 8 * std::size_t{i});
        const std::uint32_t value = f.u32(12 + 8 * std::size_t{i});
        if (b.is("stts")) {
          track.stts.emplace_back(count, value);
        } else {
          // Version 0 offsets past 2^31 are no sane offset; they are read as
          // the signed values (version 1) that writers mean by them.
          track.ctts.emplace_back(count, static_cast<std::int32_t>(value));
        }
      }
    } else if (b.is("stss")) {
      auto n = table_count("stss", f, 4);
      if (!n) return std::unexpected(n.error());
      std::vector<std::uint32_t> sync(*n);
      for (std::uint32_t i = 0; i < *n; ++i) sync[i] = f.u32(8 + 4 * std::size_t{i});
      // The cursor moves through this list with an index that never goes back, so it must ascend.
      std::sort(sync.begin(), sync.end());
      // An stss without entries still sets the optional: no sample is then a sync sample, whereas
      // without the box all are.
      track.stss = std::move(sync);
    } else if (b.is("stsc")) {
      auto n = table_count("stsc", f, 12);
      if (!n) return std::unexpected(n.error());
      for (std::uint32_t i = 0; i < *n; ++i) {
        // Entries are 12 bytes; the third field, the sample description index, is not kept.
        track.stsc.push_back({f.u32(8 + 12 * std::size_t{i}), f.u32(12 + 12 * std::size_t{i})});
      }
    } else if (b.is("stsz")) {
      if (!f.has(0, 12)) return std::unexpected(fail("truncated stsz box"));
      have_stsz = true;
      track.constant_size = f.u32(4);
      track.sample_count = f.u32(8);
      track.sizes.clear();
      if (track.constant_size == 0) {
        // Reads the same count as sample_count, now checked against the box, so sizes ends up with
        // one element per sample.
        auto n = table_count("stsz", f, 4, 12);
        if (!n) return std::unexpected(n.error());
        track.sizes.resize(*n);
        for (std::uint32_t i = 0; i < *n; ++i) track.sizes[i] = f.u32(12 + 4 * std::size_t{i});
      }
    } else if (b.is("stco") || b.is("co64")) {
      const std::size_t width = b.is("stco") ? 4 : 8;
      auto n = table_count(b.is("stco") ? "stco" : "co64", f, width);
      if (!n) return std::unexpected(n.error());
      track.chunk_offsets.resize(*n);
      for (std::uint32_t i = 0; i < *n; ++i) {
        const std::size_t at = 8 + width * i;
        track.chunk_offsets[i] = width == 4 ? f.u32(at) : f.u64(at);
      }
    }
  }
  // Without stsz the sample count stays 0. The check below waits for the end of the loop because
  // stts may come after stsz.
  if (!have_stsz) return {};
  // A constant sample size declares its count without a table behind it: the
  // count must be one the timing covers and the file can hold.
  if (track.constant_size != 0) {
    std::uint64_t covered = 0;
    for (auto [count, delta] : track.stts) covered = base::sat_add(covered, std::uint64_t{count});
    // A constant size of 4 with 1000 samples needs stts runs adding up to at least 1000 and a
    // source of at least 4000 bytes.
    if (track.sample_count > covered ||
        base::sat_mul(std::uint64_t{track.constant_size}, std::uint64_t{track.sample_count}) >
            source_size) {
      return std::unexpected(fail("stsz sample count does not match the track's tables"));
    }
  }
  return {};
}

// A malformed child fails the whole track, and open fails with it. A missing mdia or stbl does
// not: those fields keep their defaults, so the timescale can be 0.
MuxResult<void> parse_trak(std::span<const std::uint8_t> payload, Mp4Track& track,
                           std::uint64_t source_size) {
  auto boxes = children_of(payload);
  if (!boxes) return std::unexpected(boxes.error());
  bool have_tkhd = false;
  for (const Box& b : *boxes) {
    const Fields f(b.payload);
    if (b.is("tkhd")) {
      const bool v1 = f.has(0, 1) && f.u8(0) == 1;
      // Version 1 has 64-bit creation and modification times, which moves the id by 8 bytes; its
      // 64-bit duration adds 4 more before the size, hence 76 and 88.
      const std::size_t id_at = v1 ? 20 : 12, size_at = v1 ? 88 : 76;
      if (!f.has(0, size_at + 8)) return std::unexpected(fail("truncated tkhd box"));
      track.track_id = f.u32(id_at);
      track.tkhd_width = f.u32(size_at);
      track.tkhd_height = f.u32(size_at + 4);
      have_tkhd = true;
    } else if (b.is("mdia")) {
      auto media = children_of(b.payload);
      if (!media) return std::unexpected(media.error());
      for (const Box& m : *media) {
        const Fields mf(m.payload);
        if (m.is("mdhd")) {
          const bool v1 = mf.has(0, 1) && mf.u8(0) == 1;
          if (!mf.has(0, v1 ? 32 : 20)) return std::unexpected(fail("truncated mdhd box"));
          track.timescale = mf.u32(v1 ? 20 : 12);
          track.media_duration = v1 ? mf.u64(24) : mf.u32(16);
        } else if (m.is("hdlr")) {
          if (!mf.has(0, 12)) return std::unexpected(fail("truncated hdlr box"));
          std::memcpy(track.handler.data(), m.payload.data() + 8, 4);
        } else if (m.is("minf")) {
          auto info = children_of(m.payload);
          if (!info) return std::unexpected(info.error());
          for (const Box& i : *info) {
            if (!i.is("stbl")) continue;
            if (auto r = parse_stbl(i.payload, track, source_size); !r) return r;
          }
        }
      }
    }
  }
  // Tracks are sorted and looked up by id, and the id comes from tkhd.
  if (!have_tkhd) return std::unexpected(fail("trak has no tkhd box"));
  return {};
}

}  // namespace

// Advances the timing, composition and sync positions by one sample, then places the sample in its
// chunk. The first three move even if placement fails, which keeps later samples aligned with
// their times.
MuxResult<std::optional<Mp4SampleInfo>> Mp4SampleCursor::next() {
  const Mp4Track& t = *track_;
  const std::uint32_t i = index_++;

  std::optional<std::uint32_t> duration;
  // A loop, because runs with count 0 must be skipped too. Runs (2, 100), (1, 50) give decode
  // times 0, 100, 200 and durations 100, 100, 50.
  while (stts_run_ < t.stts.size() && stts_used_ >= t.stts[stts_run_].first) {
    ++stts_run_;
    stts_used_ = 0;
  }
  Mp4SampleInfo s;
  if (stts_run_ < t.stts.size()) {
    duration = t.stts[stts_run_].second;
    ++stts_used_;
    s.decode_time = decode_time_;
    decode_time_ = base::sat_add(decode_time_, std::uint64_t{*duration});
  }
  if (!t.ctts.empty()) {
    while (ctts_run_ < t.ctts.size() && ctts_used_ >= t.ctts[ctts_run_].first) {
      ++ctts_run_;
      ctts_used_ = 0;
    }
    // Samples beyond the last ctts run keep offset 0.
    if (ctts_run_ < t.ctts.size()) {
      s.composition_offset = t.ctts[ctts_run_].second;
      ++ctts_used_;
    }
  }
  if (!t.stss) {
    s.is_sync = true;
  } else {
    const auto& sync = *t.stss;
    while (stss_at_ < sync.size() && sync[stss_at_] < i + 1) ++stss_at_;
    // stss numbers are 1-based, so index 4 matches entry 5.
    s.is_sync = stss_at_ < sync.size() && sync[stss_at_] == i + 1;
  }

  // Placement: the chunk this sample falls in and its position there.
  if (t.constant_size == 0 && i >= t.sizes.size()) return std::nullopt;
  s.size = t.constant_size != 0 ? t.constant_size : t.sizes[i];
  // With stsc runs (1, 3), (2, 1), chunk offsets 1000 and 5000 and sizes 10, 20, 30, 40, the
  // samples land at 1000, 1010, 1030 and 5000. A chunk declared with 0 samples leaves the count at
  // 0, so the loop goes on to the next one.
  while (left_in_chunk_ == 0) {
    if (chunks_done_ || chunk_ >= t.chunk_offsets.size()) {
      chunks_done_ = true;
      return std::nullopt;
    }
    ++chunk_;
    while (stsc_at_ + 1 < t.stsc.size() && t.stsc[stsc_at_ + 1].first_chunk <= chunk_) ++stsc_at_;
    // Chunks before the first stsc run hold no samples; the bound on chunk_offsets ends the
    // search.
    if (t.stsc.empty() || t.stsc[stsc_at_].first_chunk > chunk_) continue;
    left_in_chunk_ = t.stsc[stsc_at_].samples_per_chunk;
    chunk_pos_ = t.chunk_offsets[chunk_ - 1];
  }
  --left_in_chunk_;
  s.offset = chunk_pos_;
  chunk_pos_ = base::sat_add(chunk_pos_, std::uint64_t{s.size});

  // Tested last, so a sample that the chunk tables do not place yields none, even if stts does not
  // cover it either.
  if (!duration) {
    return std::unexpected(fail(fmt::format("sample {} has no stts entry", i + 1)));
  }
  s.duration = *duration;
  return s;
}

// Scans box headers first and reads the movie afterwards, so moov may stand before or after the
// media data, whose content is not read here.
MuxResult<Mp4Reader> Mp4Reader::open(std::shared_ptr<ByteSource> source, std::uint64_t size) {
  Mp4Reader reader;
  reader.source_ = std::move(source);
  reader.size_ = size;

  std::optional<std::pair<std::uint64_t, std::uint64_t>> moov;  // offset, size
  bool have_ftyp = false, have_mdat = false;
  std::uint64_t position = 0;
  // Testing size >= 8 first keeps size - 8 from wrapping. Up to 7 stray bytes at the end are
  // ignored.
  while (size >= 8 && position <= size - 8) {
    std::array<std::uint8_t, 16> h{};
    if (auto r = reader.source_->read_exact_at(position, std::span(h).first(8)); !r) {
      return std::unexpected(fail(r.error().message()));
    }
    std::uint64_t box = read_u32(h, 0);
    std::uint64_t header = 8;
    if (box == 0) {
      box = size - position;
    } else if (box == 1) {
      if (auto r = reader.source_->read_exact_at(position + 8, std::span(h).subspan(8, 8)); !r) {
        return std::unexpected(fail(r.error().message()));
      }
      box = read_u64(h, 8);
      header = 16;
    }
    const std::span<const std::uint8_t> type = std::span(h).subspan(4, 4);
    // Must precede the size check below, which would otherwise reject a file that ends inside its
    // media data.
    if (box >= header && box > size - position && readable_past_end(type, moov.has_value())) {
      break;  // media data cut short, or bytes appended after the last box
    }
    // A box at least as long as its header also guarantees that position advances.
    if (box < header || box > size - position) {
      // After a whole movie and media data box, bytes a tool appended.
      if (moov && have_mdat) break;
      return std::unexpected(fail("top-level box does not fit the file"));
    }
    auto is = [&](std::string_view c) { return std::memcmp(type.data(), c.data(), 4) == 0; };
    if (is("ftyp") && !have_ftyp) {
      if (box - header < 4) return std::unexpected(fail("truncated ftyp box"));
      if (auto r = reader.source_->read_exact_at(position + header, reader.major_brand_); !r) {
        return std::unexpected(fail(r.error().message()));
      }
      have_ftyp = true;
    } else if (is("moov") && !moov) {
      if (box > kMaxMoov) return std::unexpected(fail("moov box is too large"));
      // Records the payload without its header. The first moov counts, and later ones are passed
      // over.
      moov = {{position + header, box - header}};
    } else if (is("moof")) {
      ++reader.fragments_;
    } else if (is("mdat")) {
      have_mdat = true;
    }
    position += box;
  }
  if (!have_ftyp) return std::unexpected(fail("missing ftyp box"));
  if (!moov) return std::unexpected(fail("missing moov box"));

  // The boxes parsed below point into this buffer, which is gone on return; what a track keeps is
  // copied out.
  Bytes movie(static_cast<std::size_t>(moov->second));
  if (auto r = reader.source_->read_exact_at(moov->first, movie); !r) {
    return std::unexpected(fail(r.error().message()));
  }
  auto boxes = children_of(movie);
  if (!boxes) return std::unexpected(boxes.error());
  for (const Box& b : *boxes) {
    if (b.is("mvex")) continue;
    if (!b.is("trak")) continue;
    Mp4Track track;
    if (auto r = parse_trak(b.payload, track, size); !r) return std::unexpected(r.error());
    // When two tracks share an id, the first one is kept.
    if (reader.track(track.track_id) != nullptr) continue;
    // Inserting at the lower bound keeps tracks_ sorted, as the binary search in track() requires:
    // ids 3, 1, 2 end up as 1, 2, 3.
    auto at = std::lower_bound(reader.tracks_.begin(), reader.tracks_.end(), track.track_id,
                               [](const Mp4Track& t, std::uint32_t id) { return t.track_id < id; });
    reader.tracks_.insert(at, std::move(track));
  }
  return reader;
}

// Returns null for an unknown id. The pointer refers to an element of tracks_, so it must not
// outlive that vector.
const Mp4Track* Mp4Reader::track(std::uint32_t id) const {
  auto at = std::lower_bound(tracks_.begin(), tracks_.end(), id,
                             [](const Mp4Track& t, std::uint32_t v) { return t.track_id < v; });
  return at != tracks_.end() && at->track_id == id ? &*at : nullptr;
}

SampleData::SampleData(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  // The view is taken from the heap copy before the pointer is moved away; afterwards `owned` is
  // null.
  view_ = *owned;
  owner_ = std::move(owned);
}

SampleData::SampleData(SharedBytes bytes) {
  // A null buffer gives an empty view. The view must be set before the move below empties the
  // pointer.
  if (bytes) view_ = *bytes;
  owner_ = std::move(bytes);
}

bool SampleData::operator==(const SampleData& other) const {
  // Compares contents and length, not owners, so a view and a copy of the same bytes are equal.
  return std::equal(view_.begin(), view_.end(), other.view_.begin(), other.view_.end());
}

bool SampleData::operator==(const Bytes& other) const {
  return std::equal(view_.begin(), view_.end(), other.begin(), other.end());
}

MuxResult<SampleData> Mp4Reader::read_sample_bytes(const Mp4SampleInfo& sample) const {
  // Checked before anything else: it keeps the subspan in range and stops a bogus size from
  // causing an allocation larger than the source.
  if (!holds(sample)) {
    return std::unexpected(fail("sample data lies past the end of the source"));
  }
  // Samples of a source in memory point into it instead of copying it.
  if (auto all = source_->view()) {
    // The source is passed as owner, so the result stays valid after the reader is gone.
    return SampleData(source_, all->subspan(static_cast<std::size_t>(sample.offset), sample.size));
  }
  Bytes data(sample.size);
  if (auto r = source_->read_exact_at(sample.offset, data); !r) {
    return std::unexpected(fail(r.error().message()));
  }
  return SampleData(std::move(data));
}

}  // namespace torvex::adapters::recording::muxer
