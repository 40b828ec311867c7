/*
 * Lays out an HEVC clip as ftyp, one mdat holding the video followed by each audio track, and a
 * moov at the end. The mdat header goes out before its data, so write_hevc_mp4 first sizes every
 * access unit and hands the plan to begin. After that, write_access_unit must be called once per
 * planned sample in order, and finish appends the audio and the movie box. hevc_sample_size serves
 * both the plan and the check against it, which keeps the sample table in step with the bytes.
 * build_moov depends only on its arguments and needs chunk offsets that are already final.
 */
#include "app/src/adapters/recording/muxer/hevc_writer.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "core/src/base/saturating.h"

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_limits.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Written as both average and maximum bitrate when a plan brings no AAC facts of its own.
constexpr std::uint32_t kAacBitrate = 160000;

// VPS, SPS, PPS and access unit delimiters (types 32..35) live in hvcC or
// nowhere; a one-byte unit has no full header and is kept as it is.
bool kept_in_sample(std::span<const std::uint8_t> nal) {
  // The type sits in bits 1 to 6 of the first byte, and the mask ignores its two lowest bits so
  // that 32 to 35 match together. An SPS byte 0x42 gives 0x40 and is dropped; 0x26 (type 19) gives
  // 0x20 and is kept.
  return nal.size() < 2 || (nal[0] & 0x78) != 0x40;
}

std::uint64_t capped(std::uint64_t v) { return std::min(v, kU32Max); }

// Converts track ticks to milliseconds, rounding down: 180000 ticks at 90000 per second give 2000.
// A zero timescale counts as 1 to avoid dividing by zero.
std::uint64_t movie_units(std::uint64_t duration, std::uint32_t timescale) {
  return base::sat_mul(duration, std::uint64_t{1000}) / std::max<std::uint32_t>(timescale, 1);
}

// Builds the decoder configuration record. The set sizes are cast to 16 bits here, so the caller
// must have bounded them, as build_moov does.
Bytes hvcc_box(std::span<const std::uint8_t> vps, std::span<const std::uint8_t> sps,
               std::span<const std::uint8_t> pps, const HevcProfileFacts& f) {
  Bytes p;
  put_u8(p, 1);
  // Two bits of profile space, one of tier and five of profile: tier 1 with profile 2 gives 0x22.
  put_u8(p, static_cast<std::uint8_t>((f.general_profile_space << 6) | (f.general_tier_flag << 5) |
                                      (f.general_profile_idc & 0x1F)));
  put_u32(p, f.general_profile_compatibility_flags);
  // Writes the 48-bit value as six bytes, highest first.
  for (int shift = 40; shift >= 0; shift -= 8) {
    put_u8(p, static_cast<std::uint8_t>(f.general_constraint_indicator_flags >> shift));
  }
  put_u8(p, f.general_level_idc);
  // These bytes are reserved one bits around zero fields, which leave spatial segmentation and
  // parallelism unspecified.
  put_u8(p, 0xF0);
  put_u8(p, 0x00);
  put_u8(p, 0xFC);
  // The upper bits are reserved ones, so chroma format and depths must already fit two and three
  // bits, as the SPS parser ensures by clamping. A 10-bit stream stores 0xF8 | 2 = 0xFA.
  put_u8(p, static_cast<std::uint8_t>(0xFC | f.chroma_format_idc));
  put_u8(p, static_cast<std::uint8_t>(0xF8 | f.bit_depth_luma_minus8));
  put_u8(p, static_cast<std::uint8_t>(0xF8 | f.bit_depth_chroma_minus8));
  put_u16(p, 0);  // avgFrameRate
  // The low bits hold the NAL length size minus one. The 3 means four bytes and must match the
  // prefixes from write_access_unit. One nested layer gives 8 | 4 | 3 = 0x0F.
  put_u8(p, static_cast<std::uint8_t>(((f.num_temporal_layers << 3) & 0x38) |
                                      ((f.temporal_id_nested & 1) << 2) | 3));
  put_u8(p, 3);
  // The high bit of each type byte declares the array complete: 0xA0 is 0x80 plus type 32. That
  // holds because kept_in_sample strips these sets from the samples.
  const std::pair<std::uint8_t, std::span<const std::uint8_t>> arrays[] = {
      {0xA0, vps}, {0xA1, sps}, {0xA2, pps}};
  for (auto [type, nal] : arrays) {
    put_u8(p, type);
    put_u16(p, 1);
    put_u16(p, static_cast<std::uint16_t>(nal.size()));
    put_bytes(p, nal);
  }
  return make_box("hvcC", p);
}

// Uses the carried-over AAC configuration if there is one, and otherwise derives one from the
// sample rate and channel count, with object type 2.
Bytes sample_entry_for_audio(const MuxTrackPlan& plan) {
  const std::uint16_t channels = std::max<std::uint16_t>(plan.channel_count, 1);
  const std::uint8_t channel_config =
      static_cast<std::uint8_t>(std::min<std::uint16_t>(channels, 7));
  const Bytes esds =
      plan.aac
          ? esds_box(0, plan.aac->avg_bitrate, plan.aac->avg_bitrate,
                     aac_audio_specific_config(plan.aac->object_type, plan.aac->freq_index,
                                               plan.aac->channel_config))
          : esds_box(0, kAacBitrate, kAacBitrate,
                     aac_audio_specific_config(2, frequency_index(plan.timescale), channel_config));
  // The rate is 16.16 fixed point, so it is clamped before the shift, which would otherwise lose
  // its high bits. 48000 becomes 0xBB800000.
  return mp4a_sample_entry(channels, std::min<std::uint32_t>(plan.timescale, 0xFFFF) << 16, esds);
}

// Composition offsets (B-frames) survive only in a `ctts`; without one a
// player shows the pictures in decode order. Version 1 when an offset is
// negative. None when every offset is zero, so such files keep their layout.
std::optional<Bytes> ctts_box(std::span<const MuxSample> samples) {
  bool any = false, negative = false;
  for (const MuxSample& s : samples) {
    any = any || s.composition_offset != 0;
    negative = negative || s.composition_offset < 0;
  }
  if (!any) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::int32_t>> runs;
  for (const MuxSample& s : samples) {
    // Equal neighbours share a run: offsets 0, 2, 2, 1 become (1, 0), (2, 2), (1, 1).
    if (!runs.empty() && runs.back().second == s.composition_offset &&
        runs.back().first < kU32Max) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, s.composition_offset);
    }
  }
  Bytes p;
  put_u32(p, static_cast<std::uint32_t>(runs.size()));
  for (auto [count, offset] : runs) {
    put_u32(p, count);
    // A negative offset is stored as its two's complement bits, which version 1 of the box reads
    // back as signed.
    put_u32(p, static_cast<std::uint32_t>(offset));
  }
  return make_full_box("ctts", negative ? 1 : 0, 0, p);
}

// Turns one plan into a complete track box. Width and height matter only for video, and
// plan.chunk_offset has to be final because it is written as it stands.
Bytes build_trak(const MuxTrackPlan& plan, bool video, std::span<const std::uint8_t> entry,
                 std::uint32_t width, std::uint32_t height) {
  TrackHeader header;
  header.flags = 7;  // enabled, in movie, in preview
  header.track_id = plan.track_id;
  header.duration = capped(movie_units(plan.duration, plan.timescale));
  // Volume is 8.8 fixed point, so 0x0100 is full volume; video has none.
  header.volume = video ? 0 : 0x0100;
  if (video) {
    // Track dimensions are 16.16 fixed point: 1920 becomes 0x07800000.
    header.width = std::min<std::uint32_t>(width, 0xFFFF) << 16;
    header.height = std::min<std::uint32_t>(height, 0xFFFF) << 16;
  }

  RunLengthTable stts;
  for (const MuxSample& s : plan.samples) stts.add(s.duration);

  // A single entry puts all samples in one chunk: starting at chunk 1, this many samples each,
  // using sample description 1. It is true only while every track's bytes are contiguous in mdat.
  Bytes stsc;
  put_u32(stsc, 1);
  put_u32(stsc, 1);
  put_u32(stsc, static_cast<std::uint32_t>(plan.samples.size()));
  put_u32(stsc, 1);

  Bytes stsz;
  stsz.reserve(8 + plan.samples.size() * 4);
  // A zero common size announces that a size for each sample follows.
  put_u32(stsz, 0);
  put_u32(stsz, static_cast<std::uint32_t>(plan.samples.size()));
  for (const MuxSample& s : plan.samples) put_u32(stsz, s.size);

  Bytes stco;
  put_u32(stco, 1);
  // The cast loses nothing for callers going through build_moov, which refuses offsets beyond 32
  // bits first.
  put_u32(stco, static_cast<std::uint32_t>(plan.chunk_offset));

  Bytes stbl = stsd_box(entry);
  put_bytes(stbl, run_length_box("stts", stts));
  if (auto ctts = ctts_box(plan.samples)) put_bytes(stbl, *ctts);
  put_bytes(stbl, make_full_box("stsc", 0, 0, stsc));
  put_bytes(stbl, make_full_box("stsz", 0, 0, stsz));
  put_bytes(stbl, make_full_box("stco", 0, 0, stco));
  // Without an stss every sample counts as a sync sample, which suits audio. Video gets the box
  // even if it lists no sample.
  if (video) {
    Bytes stss;
    // Holds the place of the entry count, which is known only after the loop and then patched in
    // big-endian.
    put_u32(stss, 0);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < plan.samples.size(); ++i) {
      if (!plan.samples[i].is_sync) continue;
      // Sample numbers in the table start at 1.
      put_u32(stss, static_cast<std::uint32_t>(i + 1));
      ++count;
    }
    stss[0] = static_cast<std::uint8_t>(count >> 24);
    stss[1] = static_cast<std::uint8_t>(count >> 16);
    stss[2] = static_cast<std::uint8_t>(count >> 8);
    stss[3] = static_cast<std::uint8_t>(count);
    put_bytes(stbl, make_full_box("stss", 0, 0, stss));
  }
  const Bytes stbl_box = make_box("stbl", stbl);
  const Bytes minf =
      make_container("minf", {video ? vmhd_box() : smhd_box(), dinf_box(), stbl_box});
  const Bytes mdia = make_container(
      "mdia", {mdhd_box(false, plan.timescale, capped(plan.duration)),
               hdlr_box(video ? "vide" : "soun", video ? "VideoHandler" : "SoundHandler"), minf});
  return make_container("trak", {tkhd_box(header), mdia});
}

MuxResult<void> io_error(std::error_code code) { return std::unexpected(Mp4MuxError::io(code)); }

}  // namespace

Bytes hevc_ftyp_box() {
  Bytes p;
  put_fourcc(p, "isom");
  put_u32(p, 512);
  for (std::string_view brand : {"isom", "iso2", "hvc1", "mp41"}) put_fourcc(p, brand);
  return make_box("ftyp", p);
}

MuxResult<Bytes> build_moov(std::uint64_t movie_duration_ms, const MuxTrackPlan& video,
                            std::span<const MuxTrackPlan> audio, std::uint32_t width,
                            std::uint32_t height, std::span<const std::uint8_t> vps,
                            std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                            const HevcProfileFacts& profile) {
  // Checked before anything is built, because hvcc_box stores each length in 16 bits and would cut
  // a larger one short.
  if (vps.size() > 0xFFFF || sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
    return std::unexpected(Mp4MuxError::invalid_hevc("HEVC parameter set is too large for hvcC"));
  }
  bool offsets_fit = video.chunk_offset <= kU32Max;
  for (const MuxTrackPlan& plan : audio) offsets_fit = offsets_fit && plan.chunk_offset <= kU32Max;
  if (!offsets_fit) {
    return std::unexpected(Mp4MuxError::invalid_hevc(
        "HEVC MP4 chunk offset requires a co64 box; current muxer only writes stco"));
  }

  // Video is track 1 and audio tracks follow from 2, so two audio tracks make the next free id 4.
  const std::uint32_t next_track_id =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{audio.size()} + 2, kU32Max));
  Bytes moov = mvhd_box(false, capped(movie_duration_ms), next_track_id);
  const Bytes video_entry = visual_sample_entry(
      "hvc1", static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 0xFFFF)),
      static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 0xFFFF)),
      hvcc_box(vps, sps, pps, profile));
  put_bytes(moov, build_trak(video, true, video_entry, width, height));
  for (const MuxTrackPlan& plan : audio) {
    put_bytes(moov, build_trak(plan, false, sample_entry_for_audio(plan), 0, 0));
  }
  // The 8 accounts for the size and type that make_box puts in front.
  if (moov.size() + 8 > kU32Max) {
    return std::unexpected(
        Mp4MuxError::invalid_hevc("HEVC MP4 movie box is too large for a 32-bit box"));
  }
  return make_box("moov", moov);
}

// Each kept NAL unit costs its bytes plus a four-byte length: a delimiter and a 1000-byte slice
// make 1004. A unit with nothing to keep has size 0.
MuxResult<std::uint32_t> hevc_sample_size(const AccessUnit& au) {
  std::uint64_t size = 0;
  for (const NalUnit& nal : au.nal_units) {
    if (!kept_in_sample(nal.bytes())) continue;
    if (nal.size > kU32Max) {
      return std::unexpected(Mp4MuxError::invalid_hevc("NAL unit is too large for MP4"));
    }
    size += 4 + nal.size;
    // Testing after each addition also keeps the 64-bit sum from wrapping.
    if (size > kU32Max) {
      return std::unexpected(Mp4MuxError::invalid_hevc("HEVC sample is too large for MP4"));
    }
  }
  return static_cast<std::uint32_t>(size);
}

// Public because make_unique in begin has to reach it. An object made directly has no ftyp, mdat
// header or audio plans.
HevcMp4Writer::HevcMp4Writer(OutputSink& out, MuxTrackPlan video)
    : writer_(out, kWriteBuffer), video_(std::move(video)) {}

// Flushes what is buffered and ignores a flush failure, so the caller sees the error that caused
// the stop.
MuxResult<void> HevcMp4Writer::fail(Mp4MuxError error) {
  // A limit failure leaves what was already written in the file.
  (void)writer_.flush();
  return std::unexpected(std::move(error));
}

MuxResult<std::unique_ptr<HevcMp4Writer>> HevcMp4Writer::begin(
    OutputSink& out, MuxTrackPlan video, std::span<const ClipAudioTrack> audio) {
  auto w = std::make_unique<HevcMp4Writer>(out, std::move(video));
  // The track id and duration from the caller are replaced, and the duration is summed again from
  // the samples.
  w->video_.track_id = 1;
  w->video_.timescale = std::max<std::uint32_t>(w->video_.timescale, 1);
  w->video_.duration = 0;
  for (const MuxSample& s : w->video_.samples) {
    w->video_.duration += s.duration;
    w->video_bytes_ += s.size;
  }

  std::uint64_t total = w->video_bytes_;
  for (const ClipAudioTrack& track : audio) {
    // Leaving out empty tracks keeps ids consecutive and lets audio_plans_ and audio_sources_
    // share one index.
    if (track.samples.empty()) continue;
    MuxTrackPlan plan;
    plan.track_id = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{w->audio_plans_.size()} + 2, kU32Max));
    plan.timescale = std::max<std::uint32_t>(track.sample_rate, 1);
    plan.channel_count = std::max<std::uint16_t>(track.channel_count, 1);
    plan.id = track.id;
    plan.label = track.label;
    plan.samples.reserve(track.samples.size());
    for (const AudioSample& s : track.samples) {
      if (s.bytes->size() > kU32Max) {
        return std::unexpected(Mp4MuxError::invalid_hevc("sample is too large for MP4"));
      }
      plan.samples.push_back({static_cast<std::uint32_t>(s.bytes->size()), s.duration, true});
      plan.duration += s.duration;
      total = base::sat_add(total, std::uint64_t{s.bytes->size()});
    }
    w->audio_plans_.push_back(std::move(plan));
    // Only the address is kept, so the caller's audio tracks must stay alive and unchanged until
    // finish has written them.
    w->audio_sources_.push_back(&track);
  }

  const Bytes ftyp = hevc_ftyp_box();
  if (auto written = w->writer_.write(ftyp); !written)
    return std::unexpected(Mp4MuxError::io(written.error()));
  // The audio sum saturates, so a total near the maximum has to be refused before 8 is added to
  // it.
  if (total > std::numeric_limits<std::uint64_t>::max() - 8) {
    return std::unexpected(
        w->fail(Mp4MuxError::invalid_hevc("HEVC MP4 mdat is too large")).error());
  }
  // The largest accepted total is 0xFFFFFFF7, which with the 8-byte header just fills the 32-bit
  // size field.
  if (total >= 0xFFFFFFF8) {
    return std::unexpected(
        w->fail(Mp4MuxError::invalid_hevc("HEVC MP4 mdat requires a 64-bit largesize box; current "
                                          "muxer only writes 32-bit boxes"))
            .error());
  }
  Bytes mdat_header;
  put_u32(mdat_header, static_cast<std::uint32_t>(total + 8));
  put_fourcc(mdat_header, "mdat");
  if (auto written = w->writer_.write(mdat_header); !written) {
    return std::unexpected(Mp4MuxError::io(written.error()));
  }
  // Video data follows the mdat header directly, at 32 + 8 = 40. This counts from the file start,
  // so the sink must be at position 0.
  w->video_.chunk_offset = ftyp.size() + 8;
  return w;
}

MuxResult<void> HevcMp4Writer::write_access_unit(const AccessUnit& au) {
  auto size = hevc_sample_size(au);
  if (!size) return fail(size.error());
  // Covers both a unit beyond the plan and one whose size differs from it.
  if (next_sample_ >= video_.samples.size() || video_.samples[next_sample_].size != *size) {
    // The mdat header already promised other sizes.
    return fail(Mp4MuxError::io(segment_changed_error()));
  }
  ++next_sample_;
  std::uint8_t length[4];
  for (const NalUnit& nal : au.nal_units) {
    auto bytes = nal.bytes();
    if (!kept_in_sample(bytes)) continue;
    const auto n = static_cast<std::uint32_t>(bytes.size());
    // The length goes out in big-endian order: 1000 becomes 00 00 03 E8.
    length[0] = static_cast<std::uint8_t>(n >> 24);
    length[1] = static_cast<std::uint8_t>(n >> 16);
    length[2] = static_cast<std::uint8_t>(n >> 8);
    length[3] = static_cast<std::uint8_t>(n);
    if (auto w = writer_.write(length); !w) return io_error(w.error());
    if (auto w = writer_.write_referring(bytes); !w) return io_error(w.error());
  }
  return {};
}

MuxResult<void> HevcMp4Writer::finish(std::uint32_t width, std::uint32_t height,
                                      std::span<const std::uint8_t> vps,
                                      std::span<const std::uint8_t> sps,
                                      std::span<const std::uint8_t> pps,
                                      const HevcProfileFacts& profile) {
  // Missing video samples would leave mdat shorter than its header says and shift the audio that
  // follows.
  if (next_sample_ != video_.samples.size()) return fail(Mp4MuxError::io(segment_changed_error()));
  // Audio starts where the video ends. With video at 40 and 5000 bytes long, the first track is at
  // 5040, and if that holds 300 bytes the second is at 5340.
  std::uint64_t offset = video_.chunk_offset + video_bytes_;
  for (std::size_t i = 0; i < audio_plans_.size(); ++i) {
    audio_plans_[i].chunk_offset = offset;
    std::uint64_t track_bytes = 0;
    for (const AudioSample& s : audio_sources_[i]->samples) {
      if (auto w = writer_.write(*s.bytes); !w) return io_error(w.error());
      track_bytes += s.bytes->size();
    }
    offset = base::sat_add(offset, track_bytes);
  }

  // The movie lasts as long as its longest track, compared in milliseconds because timescales
  // differ: 2000 of video and 2021 of audio give 2021.
  std::uint64_t movie_ms = movie_units(video_.duration, video_.timescale);
  for (const MuxTrackPlan& plan : audio_plans_) {
    movie_ms = std::max(movie_ms, movie_units(plan.duration, plan.timescale));
  }
  // Built last, once every audio plan has its chunk offset. A failure here leaves the media data
  // in the sink without a movie box.
  auto moov = build_moov(movie_ms, video_, audio_plans_, width, height, vps, sps, pps, profile);
  if (!moov) return fail(moov.error());
  if (auto w = writer_.write(*moov); !w) return io_error(w.error());
  if (auto w = writer_.flush(); !w) return io_error(w.error());
  return {};
}

MuxResult<void> write_hevc_mp4(const ParsedHevcStream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out) {
  MuxTrackPlan video;
  video.timescale = stream.timescale;
  video.samples.reserve(stream.access_units.size());
  for (const AccessUnit& au : stream.access_units) {
    auto size = hevc_sample_size(au);
    // Sizing all units before begin means an oversized one is reported while the sink is still
    // untouched.
    if (!size) return std::unexpected(size.error());
    // The composition offset keeps its default of zero, so clips written this way carry no ctts.
    video.samples.push_back({*size, au.duration, au.is_sync});
  }
  auto writer = HevcMp4Writer::begin(out, std::move(video), audio);
  if (!writer) return std::unexpected(writer.error());
  for (const AccessUnit& au : stream.access_units) {
    if (auto written = (*writer)->write_access_unit(au); !written) return written;
  }
  return (*writer)->finish(stream.width, stream.height, stream.vps.bytes(), stream.sps.bytes(),
                           stream.pps.bytes(), stream.profile);
}

}  // namespace torvex::adapters::recording::muxer
