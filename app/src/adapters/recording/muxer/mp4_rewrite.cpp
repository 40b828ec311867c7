/*
 * Turns already compressed samples into a new MP4, by one of two routes. H.264 samples go one at a
 * time to Mp4Writer, which groups them into chunks as they arrive and adds the movie box and the
 * final mdat size at the end. The HEVC route plans first: it totals the sizes, fixes where each
 * track's data will start, builds the movie box, and then writes ftyp, mdat and moov in one
 * forward pass. That plan holds only if the bytes go out in the planned order, from position 0 of
 * the sink.
 */
#include "app/src/adapters/recording/muxer/mp4_rewrite.h"

#include <algorithm>
#include <limits>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/h264_writer.h"
#include "app/src/adapters/recording/muxer/hevc_writer.h"
#include "app/src/adapters/recording/muxer/mp4_writer.h"
#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Closes the file; a close failure after a good write still fails the call,
// since the bytes may not have reached the disk.
MuxResult<void> close_after(FileSink& file, MuxResult<void> written) {
  // The close runs before either result is looked at, so the file is closed after a failed write
  // too; the write error is then the one reported.
  auto closed = file.close();
  if (!written) return written;
  if (!closed) return std::unexpected(Mp4MuxError::io(closed.error()));
  return {};
}

// Hands over the video samples first, then the audio one track after another. A track's last
// unfilled chunk stays open in the writer until finish, so the tail of the video can land behind
// audio data in the file.
MuxResult<void> write_h264(const SourceVideoTrack& video, std::span<const SourceSample> samples,
                           std::span<const RewriteAudioTrack> audio, OutputSink& file) {
  auto writer_error = [](const Mp4WriterError& e) {
    return std::unexpected(Mp4MuxError::writer(e.text));
  };
  // get_if gives null when the track holds another codec's configuration, which is reported as a
  // missing SPS. Both parameter sets are checked before the writer starts, so these errors leave
  // the sink untouched.
  const auto* config = std::get_if<H264DecoderConfig>(&video.config);
  if (config == nullptr || config->sps.empty()) {
    return std::unexpected(Mp4MuxError::invalid_h264("missing SPS in source MP4"));
  }
  if (config->pps.empty()) {
    return std::unexpected(Mp4MuxError::invalid_h264("missing PPS in source MP4"));
  }
  auto writer = Mp4Writer::start(file, h264_file_settings());
  if (!writer) return writer_error(writer.error());
  AvcTrackSettings avc{video.width, video.height, config->sps, config->pps};
  auto video_id = writer->add_track({std::max<std::uint32_t>(video.timescale, 1), std::move(avc)});
  if (!video_id) return writer_error(video_id.error());
  // Tracks without samples are skipped, so an id cannot be worked out from a track's place in the
  // span; the pair keeps the two together.
  std::vector<std::pair<std::uint32_t, const RewriteAudioTrack*>> audio_ids;
  for (const RewriteAudioTrack& track : audio) {
    if (track.samples.empty()) continue;
    auto id = writer->add_track({std::max<std::uint32_t>(track.timescale, 1),
                                 AacTrackSettings{track.object_type, track.freq_index,
                                                  track.channel_config, track.avg_bitrate}});
    if (!id) return writer_error(id.error());
    audio_ids.emplace_back(*id, &track);
  }
  for (const SourceSample& s : samples) {
    // A negative composition offset travels as its 32-bit pattern, -512 as 0xFFFFFE00; the writer
    // looks for the sign bit when it builds the ctts box.
    auto w = writer->write_sample(
        *video_id,
        {s.data, s.duration, static_cast<std::uint32_t>(s.composition_offset), s.is_sync});
    if (!w) return writer_error(w.error());
  }
  for (auto [id, track] : audio_ids) {
    for (const SourceSample& s : track->samples) {
      // Audio is written with offset 0 and marked as sync, whatever the source sample says.
      auto w = writer->write_sample(id, {s.data, s.duration, 0, true});
      if (!w) return writer_error(w.error());
    }
  }
  if (auto done = writer->finish(); !done) return writer_error(done.error());
  return {};
}

// Adds the sizes to `bytes` instead of setting it, so calls for several tracks build up one mdat
// total. The sum saturates and cannot wrap to a small value that would pass the later size checks.
MuxResult<std::vector<MuxSample>> sample_table(std::span<const SourceSample> samples,
                                               std::uint64_t& bytes, bool keep_offsets) {
  std::vector<MuxSample> table;
  table.reserve(samples.size());
  for (const SourceSample& s : samples) {
    if (s.data.size() > kU32Max) {
      return std::unexpected(Mp4MuxError::invalid_hevc("sample is too large for MP4"));
    }
    table.push_back({static_cast<std::uint32_t>(s.data.size()), s.duration, s.is_sync,
                     keep_offsets ? s.composition_offset : 0});
    bytes = base::sat_add(bytes, std::uint64_t{s.data.size()});
  }
  return table;
}

MuxResult<void> write_hevc(const SourceVideoTrack& video, std::span<const SourceSample> samples,
                           std::span<const RewriteAudioTrack> audio, OutputSink& file) {
  const auto* config = std::get_if<HevcDecoderConfig>(&video.config);
  if (config == nullptr) {
    return std::unexpected(Mp4MuxError::invalid_hevc("missing hvcC config in source MP4"));
  }
  std::uint64_t total = 0;
  MuxTrackPlan plan;
  plan.track_id = 1;
  plan.timescale = std::max<std::uint32_t>(video.timescale, 1);
  auto table = sample_table(samples, total, true);
  if (!table) return std::unexpected(table.error());
  plan.samples = std::move(*table);
  for (const MuxSample& s : plan.samples) plan.duration += s.duration;

  std::vector<MuxTrackPlan> audio_plans;
  std::vector<const RewriteAudioTrack*> audio_sources;
  for (const RewriteAudioTrack& track : audio) {
    if (track.samples.empty()) continue;
    MuxTrackPlan a;
    // Video holds id 1, and the count covers only tracks that have samples: if the first audio
    // track is empty, the second one gets id 2.
    a.track_id =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(audio_plans.size() + 2, kU32Max));
    a.timescale = std::max<std::uint32_t>(track.timescale, 1);
    a.channel_count = std::max<std::uint16_t>(track.channel_count, 1);
    a.aac =
        AacEntryFacts{track.avg_bitrate, track.object_type, track.freq_index, track.channel_config};
    auto t = sample_table(track.samples, total, false);
    if (!t) return std::unexpected(t.error());
    a.samples = std::move(*t);
    for (const MuxSample& s : a.samples) a.duration += s.duration;
    audio_plans.push_back(std::move(a));
    // Kept in step with audio_plans: the write loop below follows this order, and the chunk
    // offsets are computed from the other list.
    audio_sources.push_back(&track);
  }

  // Keeps total + 8 from wrapping in the next check, and also catches a sum that saturated.
  if (total >= std::numeric_limits<std::uint64_t>::max() - 8) {
    return std::unexpected(Mp4MuxError::invalid_hevc("trimmed HEVC MP4 mdat is too large"));
  }
  // The 8 bytes are the mdat header. The largest total that passes is 4294967287, which gives a
  // box size of 4294967295.
  if (total + 8 >= (std::uint64_t{1} << 32)) {
    return std::unexpected(Mp4MuxError::invalid_hevc(
        "trimmed HEVC MP4 mdat requires a 64-bit largesize box; current muxer only writes 32-bit "
        "boxes"));
  }

  const Bytes ftyp = hevc_ftyp_box();
  // Offsets count from the start of the file, and each track's data is one unbroken run. With an
  // ftyp of 32 bytes and 1000 bytes of video, the video starts at 40 and the first audio track at
  // 1040.
  std::uint64_t offset = ftyp.size() + 8;
  plan.chunk_offset = offset;
  for (const MuxSample& s : plan.samples) offset = base::sat_add(offset, std::uint64_t{s.size});
  for (MuxTrackPlan& a : audio_plans) {
    a.chunk_offset = offset;
    for (const MuxSample& s : a.samples) offset = base::sat_add(offset, std::uint64_t{s.size});
  }

  // Length of the longest track in milliseconds, rounded down: 270000 ticks at timescale 90000
  // give 3000. The 128-bit product cannot wrap; one too large for 64 bits is capped before the
  // division, as sat_mul does for the audio.
  std::uint64_t movie = 0;
  {
    const unsigned __int128 v = static_cast<unsigned __int128>(plan.duration) * 1000;
    movie = v > std::numeric_limits<std::uint64_t>::max()
                ? std::numeric_limits<std::uint64_t>::max() / plan.timescale
                : static_cast<std::uint64_t>(v) / plan.timescale;
  }
  for (const MuxTrackPlan& a : audio_plans) {
    movie = std::max(movie, base::sat_mul(a.duration, std::uint64_t{1000}) / a.timescale);
  }
  // The movie box is built before any byte is written: its own limits fail
  // the call with an empty file rather than a half-written one.
  auto moov = build_moov(movie, plan, audio_plans, video.width, video.height, config->vps,
                         config->sps, config->pps, config->profile);
  if (!moov) return std::unexpected(moov.error());

  auto io = [](std::error_code ec) { return std::unexpected(Mp4MuxError::io(ec)); };
  BufferedWriter out(file, kWriteBuffer);
  if (auto w = out.write(ftyp); !w) return io(w.error());
  Bytes header;
  // The size is already known here, so the header is final and the sink need not seek back. The
  // cast loses nothing because of the 32-bit check above.
  put_u32(header, static_cast<std::uint32_t>(total + 8));
  put_fourcc(header, "mdat");
  if (auto w = out.write(header); !w) return io(w.error());
  // Video first, then audio in plan order; another order would leave the chunk offsets in the
  // movie box pointing at the wrong bytes.
  for (const SourceSample& s : samples) {
    if (auto w = out.write_referring(s.data); !w) return io(w.error());
  }
  for (const RewriteAudioTrack* track : audio_sources) {
    for (const SourceSample& s : track->samples) {
      if (auto w = out.write_referring(s.data); !w) return io(w.error());
    }
  }
  if (auto w = out.write(*moov); !w) return io(w.error());
  // Bytes may still sit in the buffer; flushing here lets a failure of the last write reach the
  // caller.
  if (auto w = out.flush(); !w) return io(w.error());
  return {};
}

}  // namespace

MuxResult<void> rewrite_h264_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, OutputSink& out) {
  return write_h264(video, samples, audio, out);
}

MuxResult<void> rewrite_hevc_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, OutputSink& out) {
  return write_hevc(video, samples, audio, out);
}

// The sink is taken by value, so this call owns the file and closes it before returning.
MuxResult<void> rewrite_h264_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, FileSink file) {
  auto written = write_h264(video, samples, audio, file);
  return close_after(file, std::move(written));
}

MuxResult<void> rewrite_hevc_from_mp4(const SourceVideoTrack& video,
                                      std::span<const SourceSample> samples,
                                      std::span<const RewriteAudioTrack> audio, FileSink file) {
  auto written = write_hevc(video, samples, audio, file);
  return close_after(file, std::move(written));
}

}  // namespace torvex::adapters::recording::muxer
