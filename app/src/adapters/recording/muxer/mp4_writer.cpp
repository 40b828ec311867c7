/*
 * Streams samples of several tracks into one mdat box and keeps their sample tables in memory
 * until the end. Starting writes ftyp and a provisional mdat header; samples then collect in a
 * per-track open chunk, which goes to the sink once it holds about a second of media. Finishing
 * writes the chunks still open, appends the movie box built from the tables, and goes back to fill
 * in the mdat size. The tracks share `end_`, the position of the next byte, from which chunk
 * offsets are taken, so whatever writes media data must also advance it.
 */
#include "app/src/adapters/recording/muxer/mp4_writer.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/src/base/saturating.h"

#include "app/src/adapters/recording/muxer/box_limits.h"

namespace torvex::adapters::recording::muxer {
namespace {

constexpr std::uint32_t kMaxBufferSizeDb = 0xFFFFFF;

// Sampling rates by AAC frequency index, so index 3 is 48000. add_track refuses an index past the
// end, which lets build_trak look a rate up without a check.
constexpr std::array<std::uint32_t, 13> kAacRates = {
    96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

std::unexpected<Mp4WriterError> io_failure(std::string_view what, std::error_code code) {
  return std::unexpected(Mp4WriterError{fmt::format("failed to {}: {}", what, code.message())});
}

std::unexpected<Mp4WriterError> refuse(std::string text) {
  return std::unexpected(Mp4WriterError{std::move(text)});
}

// Builds the decoder configuration with one SPS and one PPS. The caller must have made sure that
// the SPS has at least 4 bytes and that neither set exceeds 65535, the most its 16-bit length can
// hold; add_track and set_avc_parameter_sets both check this.
Bytes avcc_box(const AvcTrackSettings& avc) {
  Bytes p;
  put_u8(p, 1);
  // Byte 0 of the SPS is the NAL header; the next three are the profile, the constraint flags and
  // the level, which avcC repeats.
  put_u8(p, avc.sps[1]);
  put_u8(p, avc.sps[2]);
  put_u8(p, avc.sps[3]);
  put_u8(p, 0xFF);  // 4-byte NAL lengths
  put_u8(p, 0xE1);  // one SPS
  put_u16(p, static_cast<std::uint16_t>(avc.sps.size()));
  put_bytes(p, avc.sps);
  // One PPS.
  put_u8(p, 1);
  put_u16(p, static_cast<std::uint16_t>(avc.pps.size()));
  put_bytes(p, avc.pps);
  return make_box("avcC", p);
}

}  // namespace

// The sink may already hold data: positions are taken from where it stands now, not assumed to
// begin at 0.
WriterResult<Mp4Writer> Mp4Writer::start(OutputSink& sink, const Mp4FileSettings& settings) {
  auto position = sink.position();
  if (!position) return io_failure("query the MP4 output position", position.error());
  Bytes ftyp_payload;
  put_fourcc(ftyp_payload, settings.major_brand);
  put_u32(ftyp_payload, settings.minor_version);
  for (const auto& brand : settings.compatible_brands) put_fourcc(ftyp_payload, brand);
  Bytes head = make_box("ftyp", ftyp_payload);
  // Taken while `head` holds just the ftyp box, so it is the position of the mdat header that
  // finish returns to.
  const std::uint64_t mdat_position = *position + head.size();
  // Provisional mdat header, then an empty `wide` box whose 8 bytes become
  // the 64-bit size if the sample data outgrows 32 bits.
  put_u32(head, 8);
  put_fourcc(head, "mdat");
  put_u32(head, 8);
  put_fourcc(head, "wide");
  if (auto written = sink.write(head); !written) {
    return io_failure("write the MP4 header", written.error());
  }
  return Mp4Writer(sink, std::max<std::uint32_t>(settings.movie_timescale, 1), mdat_position);
}

// Ids are 1-based positions in tracks_, so the first track gets 1 and lookups subtract 1.
WriterResult<std::uint32_t> Mp4Writer::add_track(const Mp4TrackSettings& settings) {
  if (finished_) return refuse("cannot add a track to a finished MP4");
  // Leaves room for the movie header's next track id, which is the track count plus one and must
  // fit 32 bits.
  if (tracks_.size() >= kU32Max - 1) return refuse("too many MP4 tracks");
  if (const auto* avc = std::get_if<AvcTrackSettings>(&settings.media)) {
    if (avc->sps.size() < 4) return refuse("SPS is too short for avcC");
    if (avc->sps.size() > 0xFFFF || avc->pps.size() > 0xFFFF) {
      return refuse("parameter set is too large for avcC");
    }
  } else {
    const auto& aac = std::get<AacTrackSettings>(settings.media);
    if (aac.frequency_index >= kAacRates.size()) {
      return refuse(
          fmt::format("unsupported AAC sampling frequency index {}", aac.frequency_index));
    }
  }
  Track track;
  track.settings = settings;
  // The timescale is a divisor in movie_duration and also the length of a full chunk, so 0 is
  // raised to 1.
  track.settings.timescale = std::max<std::uint32_t>(settings.timescale, 1);
  tracks_.push_back(std::move(track));
  return static_cast<std::uint32_t>(tracks_.size());
}

// Can be called after samples have been written, because the avcC box is not built until finish;
// the last sets given are the ones stored. The checks come before the assignments, so a refused
// call leaves the old sets in place.
WriterResult<void> Mp4Writer::set_avc_parameter_sets(std::uint32_t track_id,
                                                     std::span<const std::uint8_t> sps,
                                                     std::span<const std::uint8_t> pps) {
  if (finished_) return refuse("cannot change a track of a finished MP4");
  if (track_id == 0 || track_id > tracks_.size()) {
    return refuse(fmt::format("unknown MP4 track {}", track_id));
  }
  auto* avc = std::get_if<AvcTrackSettings>(&tracks_[track_id - 1].settings.media);
  if (avc == nullptr) return refuse(fmt::format("MP4 track {} is not an AVC track", track_id));
  if (sps.size() < 4) return refuse("SPS is too short for avcC");
  if (sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
    return refuse("parameter set is too large for avcC");
  }
  avc->sps.assign(sps.begin(), sps.end());
  avc->pps.assign(pps.begin(), pps.end());
  return {};
}

WriterResult<void> Mp4Writer::append(std::span<const std::uint8_t> bytes) {
  if (auto written = sink_->write(bytes); !written) {
    return io_failure("write MP4 data", written.error());
  }
  // Advanced after a successful write, so that `end_` matches what the sink has accepted.
  end_ += bytes.size();
  return {};
}

// Like append, but offers the sink the bytes by reference, so the large sample data need not be
// copied where the sink supports that.
WriterResult<void> Mp4Writer::append_referring(std::span<const std::uint8_t> bytes) {
  if (auto written = sink_->write_referring(bytes); !written) {
    return io_failure("write MP4 data", written.error());
  }
  end_ += bytes.size();
  return {};
}

// Queues a piece of a sample without writing it. If the sink can refer to the bytes, just the
// reference is kept, along with the number of literal bytes queued before it; otherwise the bytes
// are copied.
void Mp4Writer::add_to_open_chunk(Track& track, std::span<const std::uint8_t> part) {
  if (auto ref = sink_->refer(part)) {
    track.open_references.push_back({track.open_chunk.size(), *ref});
  } else {
    track.open_chunk.insert(track.open_chunk.end(), part.begin(), part.end());
  }
}

// Puts literal bytes and references back into the order they were queued. With 10 literal bytes, a
// reference of 500 and 4 more literal bytes, the buffer holds 14 and the reference is marked 10:
// bytes 0 to 9 go out, then the 500, then bytes 10 to 13.
WriterResult<void> Mp4Writer::write_open_bytes(Track& track) {
  const std::span<const std::uint8_t> literal = track.open_chunk;
  std::size_t at = 0;
  for (const OpenReference& piece : track.open_references) {
    // References queued back to back carry the same mark, so there is nothing literal to write
    // between them.
    if (piece.literal_end > at) {
      if (auto appended = append(literal.subspan(at, piece.literal_end - at)); !appended) {
        return appended;
      }
      at = piece.literal_end;
    }
    if (auto written = sink_->write_reference(piece.ref); !written) {
      return io_failure("write MP4 data", written.error());
    }
    end_ += piece.ref.length;
  }
  // A chunk of no references goes out in one write, as it always did.
  if (at < literal.size() || track.open_references.empty()) {
    if (auto appended = append(literal.subspan(at)); !appended) return appended;
  }
  track.open_chunk.clear();
  track.open_references.clear();
  return {};
}

// Does nothing for a track with no open samples, so finish can call it for every track.
WriterResult<void> Mp4Writer::write_chunk(Track& track) {
  if (track.open_chunk_samples == 0) return {};
  // Read before the write, which moves `end_` past the chunk.
  const std::uint64_t offset = end_;
  if (auto appended = write_open_bytes(track); !appended) return appended;
  track.chunk_offsets.push_back(offset);
  const auto chunk_number = static_cast<std::uint32_t>(track.chunk_offsets.size());
  // A new entry is added only when the samples per chunk change, since an entry holds until the
  // next one: chunks of 30, 30 and 25 samples become (1, 30) and (3, 25).
  if (track.stsc.empty() || track.stsc.back().second != track.open_chunk_samples) {
    track.stsc.emplace_back(chunk_number, track.open_chunk_samples);
  }
  track.open_chunk_samples = 0;
  track.open_chunk_duration = 0;
  return {};
}

// Converts the track's length from its own ticks to movie ticks: 135000 ticks at timescale 90000
// are 1500 at a movie timescale of 1000.
std::uint64_t Mp4Writer::movie_duration(const Track& track) const {
  return base::mul_div_u64(track.media_duration, movie_timescale_, track.settings.timescale);
}

WriterResult<std::uint64_t> Mp4Writer::write_sample(std::uint32_t track_id,
                                                    const Mp4Sample& sample) {
  const std::span<const std::uint8_t> whole[] = {sample.bytes};
  return write_sample_parts(track_id, sample, whole);
}

// Writes one sample given in pieces and returns the track's length so far in movie ticks. The
// refusals come before the tables are touched, so a refused sample leaves no trace in them.
WriterResult<std::uint64_t> Mp4Writer::write_sample_parts(
    std::uint32_t track_id, const Mp4Sample& sample,
    std::span<const std::span<const std::uint8_t>> parts) {
  if (finished_) return refuse("cannot write a sample to a finished MP4");
  if (track_id == 0 || track_id > tracks_.size()) {
    return refuse(fmt::format("unknown MP4 track {}", track_id));
  }
  Track& track = tracks_[track_id - 1];
  std::uint64_t total = 0;
  // Saturates, so a huge sum still exceeds the limit below instead of wrapping under it.
  for (const auto& part : parts) total = base::sat_add(total, std::uint64_t{part.size()});
  if (total > kU32Max) return refuse("sample is too large for MP4");
  if (track.sample_count == kU32Max) return refuse("too many samples for one MP4 track");

  const auto size = static_cast<std::uint32_t>(total);
  track.stts.add(sample.duration);
  // The offset table starts with the first non-zero offset, so a track without any gets no ctts
  // box. Samples already counted are filled in as one run of zeros: if the fifth sample is the
  // first with an offset, the run (4, 0) goes in ahead of it. This needs the count before it is
  // raised.
  if (!track.ctts && sample.composition_offset != 0) {
    track.ctts.emplace();
    if (track.sample_count > 0) track.ctts->add_run(track.sample_count, 0);
  }
  if (track.ctts) track.ctts->add(sample.composition_offset);
  ++track.sample_count;
  if (sample.is_sync) {
    if (!track.stss) track.stss.emplace();
    // Sample numbers start at 1, hence the count after it was raised.
    track.stss->push_back(track.sample_count);
  }
  track.sizes.push_back(size);
  track.largest_sample = std::max(track.largest_sample, size);
  track.media_duration = base::sat_add(track.media_duration, std::uint64_t{sample.duration});

  // A timescale's worth of ticks is one second. The shortcut needs an empty chunk; a long sample
  // that arrives while others are waiting joins them instead, so the track's bytes stay in order.
  if (track.open_chunk_samples == 0 && sample.duration >= track.settings.timescale) {
    // A sample that fills a chunk on its own goes out without a copy.
    const std::uint64_t offset = end_;
    if (parts.size() == 1) {
      if (auto appended = append_referring(parts[0]); !appended) {
        return std::unexpected(appended.error());
      }
    } else {
      // Joined in the (empty) chunk buffer: one write, not one per piece.
      for (const auto& part : parts) add_to_open_chunk(track, part);
      if (auto appended = write_open_bytes(track); !appended) {
        return std::unexpected(appended.error());
      }
    }
    track.chunk_offsets.push_back(offset);
    if (track.stsc.empty() || track.stsc.back().second != 1) {
      track.stsc.emplace_back(static_cast<std::uint32_t>(track.chunk_offsets.size()), 1);
    }
    return movie_duration(track);
  }
  for (const auto& part : parts) add_to_open_chunk(track, part);
  ++track.open_chunk_samples;
  track.open_chunk_duration += sample.duration;
  // At timescale 90000 with samples of 3000 ticks, the chunk closes after the 30th.
  if (track.open_chunk_duration >= track.settings.timescale) {
    if (auto written = write_chunk(track); !written) return std::unexpected(written.error());
  }
  return movie_duration(track);
}

// Builds the track box from the finished tables. It must run after the last chunk has been
// written, or that chunk's offset would be missing.
WriterResult<Bytes> Mp4Writer::build_trak(std::uint32_t track_id, const Track& track) const {
  const bool video = std::holds_alternative<AvcTrackSettings>(track.settings.media);
  const std::uint64_t duration = movie_duration(track);

  Bytes entry;
  TrackHeader header;
  header.track_id = track_id;
  header.duration = duration;
  // Version 1 headers carry 64-bit durations, used when the value no longer fits 32 bits.
  header.version1 = duration > kU32Max;
  header.volume = 0x0100;
  if (video) {
    const auto& avc = std::get<AvcTrackSettings>(track.settings.media);
    // Track header sizes are 16.16 fixed point: 1920 is stored as 0x07800000.
    header.width = std::uint32_t{avc.width} << 16;
    header.height = std::uint32_t{avc.height} << 16;
    entry = visual_sample_entry("avc1", avc.width, avc.height, avcc_box(avc));
  } else {
    const auto& aac = std::get<AacTrackSettings>(track.settings.media);
    // The 16.16 field cannot hold 96000 or 88200; the rate stays in the
    // AudioSpecificConfig, which decoders trust.
    const std::uint32_t rate = std::min<std::uint32_t>(kAacRates[aac.frequency_index], 0xFFFF);
    // bufferSizeDB has 24 bits.
    const std::uint32_t buffer = std::min(track.largest_sample, kMaxBufferSizeDb);
    const Bytes esds = esds_box(
        buffer, aac.bitrate, aac.bitrate,
        aac_audio_specific_config(aac.object_type, aac.frequency_index, aac.channel_config));
    entry = mp4a_sample_entry(aac.channel_config, rate << 16, esds);
  }

  Bytes stsc_payload;
  put_u32(stsc_payload, static_cast<std::uint32_t>(track.stsc.size()));
  for (auto [first_chunk, samples] : track.stsc) {
    put_u32(stsc_payload, first_chunk);
    put_u32(stsc_payload, samples);
    // Sample description index; the track has a single entry in stsd.
    put_u32(stsc_payload, 1);
  }

  Bytes stsz_payload;
  // Equal sizes are stored once, without a table: three samples of 100 bytes become size 100,
  // count 3. A size field of 0 means that a table follows, so samples that are all empty must take
  // the table form.
  const bool constant_size = !track.sizes.empty() && track.sizes.front() != 0 &&
                             std::all_of(track.sizes.begin(), track.sizes.end(),
                                         [&](std::uint32_t s) { return s == track.sizes.front(); });
  put_u32(stsz_payload, constant_size ? track.sizes.front() : 0);
  put_u32(stsz_payload, static_cast<std::uint32_t>(track.sizes.size()));
  if (!constant_size) {
    for (std::uint32_t s : track.sizes) put_u32(stsz_payload, s);
  }

  // One offset beyond 32 bits moves the whole table to co64, because a table has a single entry
  // width.
  const bool wide_offsets = std::any_of(track.chunk_offsets.begin(), track.chunk_offsets.end(),
                                        [](std::uint64_t o) { return o > kU32Max; });
  Bytes offsets_payload;
  put_u32(offsets_payload, static_cast<std::uint32_t>(track.chunk_offsets.size()));
  for (std::uint64_t o : track.chunk_offsets) {
    if (wide_offsets) {
      put_u64(offsets_payload, o);
    } else {
      put_u32(offsets_payload, static_cast<std::uint32_t>(o));
    }
  }

  Bytes stbl_payload = stsd_box(entry);
  put_bytes(stbl_payload, run_length_box("stts", track.stts));
  if (track.ctts) {
    // Offsets are carried as the 32-bit patterns of signed values; a negative
    // one is only read as such from a version-1 box.
    Bytes ctts = run_length_box("ctts", *track.ctts);
    const bool negative =
        std::any_of(track.ctts->runs().begin(), track.ctts->runs().end(),
                    [](const auto& run) { return static_cast<std::int32_t>(run.second) < 0; });
    // The version byte follows the 4-byte size and the 4-byte type.
    if (negative) ctts[8] = 1;
    put_bytes(stbl_payload, ctts);
  }
  if (track.stss) {
    Bytes stss_payload;
    put_u32(stss_payload, static_cast<std::uint32_t>(track.stss->size()));
    for (std::uint32_t n : *track.stss) put_u32(stss_payload, n);
    put_bytes(stbl_payload, make_full_box("stss", 0, 0, stss_payload));
  }
  put_bytes(stbl_payload, make_full_box("stsc", 0, 0, stsc_payload));
  put_bytes(stbl_payload, make_full_box("stsz", 0, 0, stsz_payload));
  put_bytes(stbl_payload, make_full_box(wide_offsets ? "co64" : "stco", 0, 0, offsets_payload));
  const Bytes stbl = make_box("stbl", stbl_payload);

  const Bytes minf = make_container("minf", {video ? vmhd_box() : smhd_box(), dinf_box(), stbl});
  // The media header counts in the track's own ticks while the track header uses movie ticks, so
  // the need for 64 bits is decided separately for each.
  const Bytes mdia = make_container(
      "mdia",
      {mdhd_box(track.media_duration > kU32Max, track.settings.timescale, track.media_duration),
       hdlr_box(video ? "vide" : "soun", ""), minf});
  return make_container("trak", {tkhd_box(header), mdia});
}

WriterResult<void> Mp4Writer::finish() {
  if (finished_) return refuse("MP4 is already finished");
  // Set before any work, so a finish that fails partway cannot be run again and append a second
  // movie box.
  finished_ = true;
  for (Track& track : tracks_) {
    if (auto written = write_chunk(track); !written) return written;
  }
  // Measured before the movie box is appended, since append moves `end_`. It counts from the mdat
  // header, so the `wide` box is included.
  const std::uint64_t mdat_size = end_ - mdat_position_;

  std::uint64_t longest = 0;
  for (const Track& track : tracks_) longest = std::max(longest, movie_duration(track));
  Bytes moov_payload =
      mvhd_box(longest > kU32Max, longest, static_cast<std::uint32_t>(tracks_.size() + 1));
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto trak = build_trak(static_cast<std::uint32_t>(i + 1), tracks_[i]);
    if (!trak) return std::unexpected(trak.error());
    put_bytes(moov_payload, *trak);
  }
  // The 8 bytes are the box header that make_box adds.
  if (moov_payload.size() + 8 > kU32Max) return refuse("movie box is too large for a 32-bit box");
  if (auto written = append(make_box("moov", moov_payload)); !written) return written;

  Bytes mdat_header;
  // In the short form the `wide` box simply becomes the first 8 bytes of the mdat content. In the
  // long form, size 1 announces a 64-bit size, which overwrites `wide`; the sample data stays
  // where it is in both cases, so the chunk offsets remain right.
  if (mdat_size <= kU32Max) {
    put_u32(mdat_header, static_cast<std::uint32_t>(mdat_size));
    put_fourcc(mdat_header, "mdat");
  } else {
    put_u32(mdat_header, 1);
    put_fourcc(mdat_header, "mdat");
    put_u64(mdat_header, mdat_size);
  }
  if (auto sought = sink_->seek(mdat_position_); !sought) {
    return io_failure("seek to the mdat header", sought.error());
  }
  // Goes straight to the sink: append would advance `end_` for bytes that replace old ones.
  if (auto written = sink_->write(mdat_header); !written) {
    return io_failure("write the mdat header", written.error());
  }
  // Leaves the sink positioned behind the movie box, not in the middle of the file.
  if (auto sought = sink_->seek(end_); !sought) {
    return io_failure("seek to the end of the MP4", sought.error());
  }
  return {};
}

}  // namespace torvex::adapters::recording::muxer
