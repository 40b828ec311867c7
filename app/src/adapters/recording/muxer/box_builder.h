#pragma once
// Building MP4 boxes in memory, big-endian: the box and full-box frames and
// the boxes both clip writers lay out alike. Each box is built from its
// children's finished bytes.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/adapters/recording/muxer/mux_error.h"

namespace torvex::adapters::recording::muxer {

void put_u8(Bytes& out, std::uint8_t v);
void put_u16(Bytes& out, std::uint16_t v);
void put_u24(Bytes& out, std::uint32_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
void put_bytes(Bytes& out, std::span<const std::uint8_t> bytes);
/// The first four characters of `code`.
void put_fourcc(Bytes& out, std::string_view code);
void put_zeros(Bytes& out, std::size_t count);

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t at);

/// One box: 32-bit size (payload + 8), the four type characters, the payload.
/// The payload must leave the size within 32 bits; the writers check their
/// outermost box, which bounds every box inside it.
Bytes make_box(std::string_view type, std::span<const std::uint8_t> payload);
/// make_box over version, 24-bit flags and the payload.
Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    std::span<const std::uint8_t> payload);
/// make_box over the concatenated children.
Bytes make_container(std::string_view type,
                     std::initializer_list<std::span<const std::uint8_t>> children);

/// The identity transform of movie and track headers.
void put_unity_matrix(Bytes& out);

/// Movie header; version 1 carries 64-bit times and duration (120 bytes),
/// version 0 the duration as given (it must fit 32 bits; 108 bytes).
Bytes mvhd_box(bool version1, std::uint64_t duration, std::uint32_t next_track_id);

struct TrackHeader {
  bool version1 = false;
  std::uint32_t flags = 1;
  std::uint32_t track_id = 1;
  std::uint64_t duration = 0;
  std::uint16_t volume = 0;
  /// 16.16 fixed point.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
Bytes tkhd_box(const TrackHeader& header);

/// Media header with language "und".
Bytes mdhd_box(bool version1, std::uint32_t timescale, std::uint64_t duration);
/// Handler; `name` is written followed by one zero byte.
Bytes hdlr_box(std::string_view handler_type, std::string_view name);
Bytes vmhd_box();
Bytes smhd_box();
/// Data information: one self-contained `url ` entry.
Bytes dinf_box();

/// Visual sample entry ("avc1", "hvc1") with its configuration box.
Bytes visual_sample_entry(std::string_view type, std::uint16_t width, std::uint16_t height,
                          std::span<const std::uint8_t> config_box);
/// "mp4a" sample entry with its `esds`.
Bytes mp4a_sample_entry(std::uint16_t channel_count, std::uint32_t samplerate_field,
                        std::span<const std::uint8_t> esds);
Bytes esds_box(std::uint32_t buffer_size_db, std::uint32_t max_bitrate, std::uint32_t avg_bitrate,
               std::array<std::uint8_t, 2> audio_specific_config);
/// The two AudioSpecificConfig bytes of AAC.
/// The AAC sampling-frequency index of a rate; 3 (48 kHz) for a rate the table lacks.
std::uint8_t frequency_index(std::uint32_t rate);
std::array<std::uint8_t, 2> aac_audio_specific_config(std::uint8_t object_type,
                                                      std::uint8_t frequency_index,
                                                      std::uint8_t channel_config);
/// Sample description holding one entry.
Bytes stsd_box(std::span<const std::uint8_t> entry);

/// Run-length (count, value) pairs; a run's count saturates and starts a new
/// run beyond 32 bits.
class RunLengthTable {
 public:
  void add(std::uint32_t value);
  /// Adds `count` samples of `value` at once.
  void add_run(std::uint32_t count, std::uint32_t value);
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& runs() const { return runs_; }

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs_;
};

/// stts or ctts (version 0) from its runs.
Bytes run_length_box(std::string_view type, const RunLengthTable& table);

}  // namespace torvex::adapters::recording::muxer
