/*
 * Serialises MP4 boxes into byte vectors, with all numbers big-endian. Boxes are built from the
 * inside out: a payload is filled with the put functions, then wrapped with a header whose size
 * comes from the finished payload, so no size has to be patched later. Field order and the zero
 * filler follow the fixed MP4 layouts, and a field added or left out shifts everything after it.
 * Values are narrowed by casts without a check, so callers must pass what fits.
 */
#include "app/src/adapters/recording/muxer/box_builder.h"

#include <limits>

namespace torvex::adapters::recording::muxer {

void put_u8(Bytes& out, std::uint8_t v) { out.push_back(v); }

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Writes the low 24 bits; the top byte of `v` is dropped.
void put_u24(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Always writes four bytes: shorter codes are padded with spaces and longer ones cut, so the
// header length stays fixed.
void put_fourcc(Bytes& out, std::string_view code) {
  for (std::size_t i = 0; i < 4; ++i) {
    out.push_back(i < code.size() ? static_cast<std::uint8_t>(code[i]) : std::uint8_t{' '});
  }
}

void put_zeros(Bytes& out, std::size_t count) { out.insert(out.end(), count, 0); }

// Needs at + 4 <= bytes.size(); there is no range check.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint64_t{read_u32(bytes, at)} << 32) | read_u32(bytes, at + 4);
}

// The size field counts its own header of 8 bytes and is 32 bits wide, so payload plus header must
// stay below 4 GiB.
Bytes make_box(std::string_view type, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + 8);
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 8));
  put_fourcc(out, type);
  put_bytes(out, payload);
  return out;
}

// Like make_box, with a version byte and 24 flag bits after the type, hence a header of 12 bytes.
Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(payload.size() + 12);
  put_u32(out, static_cast<std::uint32_t>(payload.size() + 12));
  put_fourcc(out, type);
  put_u8(out, version);
  put_u24(out, flags);
  put_bytes(out, payload);
  return out;
}

// `children` are complete boxes, copied in the given order. Summing their sizes first lets the
// header be written before them.
Bytes make_container(std::string_view type,
                     std::initializer_list<std::span<const std::uint8_t>> children) {
  std::size_t size = 8;
  for (auto child : children) size += child.size();
  Bytes out;
  out.reserve(size);
  put_u32(out, static_cast<std::uint32_t>(size));
  put_fourcc(out, type);
  for (auto child : children) put_bytes(out, child);
  return out;
}

// Identity transform. The first two diagonal entries are 16.16 fixed point, but the last is 2.30,
// so its 1.0 is 0x40000000.
void put_unity_matrix(Bytes& out) {
  for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
    put_u32(out, v);
  }
}

// Version 1 widens the two times and the duration to 64 bits; it is needed once the duration
// exceeds 32 bits, because version 0 cuts it. The timescale is 1000, so a duration of 2500 means
// 2.5 s.
Bytes mvhd_box(bool version1, std::uint64_t duration, std::uint32_t next_track_id) {
  Bytes p;
  if (version1) {
    put_u64(p, 0);
    put_u64(p, 0);
    put_u32(p, 1000);
    put_u64(p, duration);
  } else {
    put_u32(p, 0);
    put_u32(p, 0);
    put_u32(p, 1000);
    put_u32(p, static_cast<std::uint32_t>(duration));
  }
  put_u32(p, 0x00010000);  // rate 1.0
  put_u16(p, 0x0100);      // volume 1.0
  put_zeros(p, 2 + 8);
  put_unity_matrix(p);
  put_zeros(p, 24);
  put_u32(p, next_track_id);
  return make_full_box("mvhd", version1 ? 1 : 0, 0, p);
}

// The duration counts in the movie timescale of mvhd, not the track's own. Width and height are
// written unchanged and must already be 16.16 fixed point: 1920 is passed as 0x07800000.
Bytes tkhd_box(const TrackHeader& h) {
  Bytes p;
  if (h.version1) {
    put_u64(p, 0);
    put_u64(p, 0);
    put_u32(p, h.track_id);
    put_u32(p, 0);
    put_u64(p, h.duration);
  } else {
    put_u32(p, 0);
    put_u32(p, 0);
    put_u32(p, h.track_id);
    put_u32(p, 0);
    put_u32(p, static_cast<std::uint32_t>(h.duration));
  }
  put_zeros(p, 8);
  put_u16(p, 0);  // layer
  put_u16(p, 0);  // alternate_group
  put_u16(p, h.volume);
  put_u16(p, 0);
  put_unity_matrix(p);
  put_u32(p, h.width);
  put_u32(p, h.height);
  return make_full_box("tkhd", h.version1 ? 1 : 0, h.flags, p);
}

// Here the duration counts in `timescale`, the track's own units, unlike in tkhd.
Bytes mdhd_box(bool version1, std::uint32_t timescale, std::uint64_t duration) {
  Bytes p;
  if (version1) {
    put_u64(p, 0);
    put_u64(p, 0);
    put_u32(p, timescale);
    put_u64(p, duration);
  } else {
    put_u32(p, 0);
    put_u32(p, 0);
    put_u32(p, timescale);
    put_u32(p, static_cast<std::uint32_t>(duration));
  }
  // Three letters of five bits each, stored as the letter minus 0x60: 21, 14 and 4 give 0x55C4.
  put_u16(p, 0x55C4);  // "und"
  put_u16(p, 0);
  return make_full_box("mdhd", version1 ? 1 : 0, 0, p);
}

Bytes hdlr_box(std::string_view handler_type, std::string_view name) {
  Bytes p;
  put_u32(p, 0);
  put_fourcc(p, handler_type);
  put_zeros(p, 12);
  p.insert(p.end(), name.begin(), name.end());
  // The name is a C string in the file, so it needs this closing zero.
  put_u8(p, 0);
  return make_full_box("hdlr", 0, 0, p);
}

Bytes vmhd_box() {
  Bytes p;
  put_zeros(p, 8);
  // The format requires flag 1 for this box.
  return make_full_box("vmhd", 0, 1, p);
}

Bytes smhd_box() {
  Bytes p;
  put_zeros(p, 4);
  return make_full_box("smhd", 0, 0, p);
}

Bytes dinf_box() {
  // Flag 1 says the media data is in the same file, so the entry carries no location string. The
  // sample entries refer to it by data_reference_index 1.
  const Bytes url = make_full_box("url ", 0, 1, {});
  Bytes p;
  put_u32(p, 1);
  put_bytes(p, url);
  const Bytes dref = make_full_box("dref", 0, 0, p);
  return make_box("dinf", dref);
}

// `config_box` must be a complete box describing the codec; it follows the fixed fields directly.
Bytes visual_sample_entry(std::string_view type, std::uint16_t width, std::uint16_t height,
                          std::span<const std::uint8_t> config_box) {
  Bytes p;
  put_zeros(p, 6);
  put_u16(p, 1);  // data_reference_index
  put_zeros(p, 4 + 12);
  put_u16(p, width);
  put_u16(p, height);
  put_u32(p, 0x00480000);  // 72 dpi
  put_u32(p, 0x00480000);
  put_u32(p, 0);
  put_u16(p, 1);  // frame_count
  // Compressor name, a fixed field of 32 bytes left empty.
  put_zeros(p, 32);
  put_u16(p, 0x0018);
  put_u16(p, 0xFFFF);
  put_bytes(p, config_box);
  return make_box(type, p);
}

// The rate field is 16.16 fixed point and written as given, so 48000 has to arrive as 0xBB800000.
Bytes mp4a_sample_entry(std::uint16_t channel_count, std::uint32_t samplerate_field,
                        std::span<const std::uint8_t> esds) {
  Bytes p;
  put_zeros(p, 6);
  put_u16(p, 1);  // data_reference_index
  put_zeros(p, 8);
  put_u16(p, channel_count);
  put_u16(p, 16);  // samplesize
  put_u16(p, 0);
  put_u16(p, 0);
  put_u32(p, samplerate_field);
  put_bytes(p, esds);
  return make_box("mp4a", p);
}

Bytes esds_box(std::uint32_t buffer_size_db, std::uint32_t max_bitrate, std::uint32_t avg_bitrate,
               std::array<std::uint8_t, 2> asc) {
  Bytes p;
  // The lengths 0x19 and 0x11 are fixed and cover what follows. 0x11 is 17: two bytes here, 3 + 4
  // + 4 for the buffer size and bitrates, and 4 for the configuration with its header. A
  // configuration of another size would need both changed.
  for (std::uint8_t b : {0x03, 0x19, 0x00, 0x01, 0x00, 0x04, 0x11, 0x40, 0x15}) put_u8(p, b);
  put_u24(p, buffer_size_db);
  put_u32(p, max_bitrate);
  put_u32(p, avg_bitrate);
  put_u8(p, 0x05);
  put_u8(p, 0x02);
  put_u8(p, asc[0]);
  put_u8(p, asc[1]);
  for (std::uint8_t b : {0x06, 0x01, 0x02}) put_u8(p, b);
  return make_full_box("esds", 0, 0, p);
}

// The position in the table is the code itself, so the order must not change. A rate not listed
// gets 3, the code for 48000.
std::uint8_t frequency_index(std::uint32_t rate) {
  constexpr std::uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
  for (std::uint8_t i = 0; i < std::size(rates); ++i) {
    if (rates[i] == rate) return i;
  }
  return 3;
}

// Packs 5 bits of object type, 4 of frequency index and 4 of channel configuration, then three
// zero bits. The index straddles the bytes: 2, 3, 2 gives 0x11 0x90.
std::array<std::uint8_t, 2> aac_audio_specific_config(std::uint8_t object_type,
                                                      std::uint8_t frequency_index,
                                                      std::uint8_t channel_config) {
  return {static_cast<std::uint8_t>((object_type << 3) | (frequency_index >> 1)),
          static_cast<std::uint8_t>(((frequency_index & 1) << 7) | (channel_config << 3))};
}

Bytes stsd_box(std::span<const std::uint8_t> entry) {
  Bytes p;
  // Entry count: the table holds exactly one sample description.
  put_u32(p, 1);
  put_bytes(p, entry);
  return make_full_box("stsd", 0, 0, p);
}

void RunLengthTable::add(std::uint32_t value) { add_run(1, value); }

// Extends the last run while the value repeats: adding 5, 5, 7 leaves (2, 5) and (1, 7). A count
// of 0 adds nothing.
void RunLengthTable::add_run(std::uint32_t count, std::uint32_t value) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  while (count > 0) {
    // A full run is followed by another with the same value, so the 32-bit count cannot wrap. The
    // new run starts at 0 and is filled at once below.
    if (runs_.empty() || runs_.back().second != value || runs_.back().first == kMax) {
      runs_.emplace_back(0, value);
    }
    const std::uint32_t room = kMax - runs_.back().first;
    const std::uint32_t take = count < room ? count : room;
    runs_.back().first += take;
    count -= take;
  }
}

Bytes run_length_box(std::string_view type, const RunLengthTable& table) {
  Bytes p;
  // Four bytes for the number of runs, then eight for each count and value pair.
  p.reserve(4 + table.runs().size() * 8);
  put_u32(p, static_cast<std::uint32_t>(table.runs().size()));
  for (auto [count, value] : table.runs()) {
    put_u32(p, count);
    put_u32(p, value);
  }
  return make_full_box(type, 0, 0, p);
}

}  // namespace torvex::adapters::recording::muxer
