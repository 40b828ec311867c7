#include "app/src/adapters/recording/muxer/h264_writer.h"

#include <algorithm>
#include <limits>

namespace torvex::adapters::recording::muxer {
namespace {

MuxResult<void> writer_error(const Mp4WriterError& e) {
  return std::unexpected(Mp4MuxError::writer(e.text));
}

}  // namespace

Mp4FileSettings h264_file_settings() {
  Mp4FileSettings settings;
  settings.major_brand = "isom";
  settings.minor_version = 512;
  settings.compatible_brands = {"isom", "iso2", "avc1", "mp41"};
  settings.movie_timescale = 1000;
  return settings;
}

MuxResult<void> write_h264_mp4(const ParsedH264Stream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out) {
  auto writer = Mp4Writer::start(out, h264_file_settings());
  if (!writer) return writer_error(writer.error());

  AvcTrackSettings avc;
  avc.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(stream.width, 0xFFFF));
  avc.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(stream.height, 0xFFFF));
  auto sps = stream.sps.bytes();
  auto pps = stream.pps.bytes();
  avc.sps.assign(sps.begin(), sps.end());
  avc.pps.assign(pps.begin(), pps.end());
  auto video = writer->add_track({std::max<std::uint32_t>(stream.timescale, 1), std::move(avc)});
  if (!video) return writer_error(video.error());

  Bytes sample;
  for (const AccessUnit& au : stream.access_units) {
    sample.clear();
    for (const NalUnit& nal : au.nal_units) {
      if (nal.size > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Mp4MuxError::invalid_h264("NAL unit is too large for MP4"));
      }
      put_u32(sample, static_cast<std::uint32_t>(nal.size));
      put_bytes(sample, nal.bytes());
    }
    auto written = writer->write_sample(*video, {sample, au.duration, 0, au.is_sync});
    if (!written) return writer_error(written.error());
  }

  for (const ClipAudioTrack& track : audio) {
    if (track.samples.empty()) continue;
    // Clip audio is always 48 kHz stereo AAC LC; only the timescale follows
    // the track.
    auto id = writer->add_track({track.sample_rate, AacTrackSettings{2, 3, 2, 0}});
    if (!id) return writer_error(id.error());
    for (const AudioSample& s : track.samples) {
      auto written = writer->write_sample(*id, {*s.bytes, s.duration, 0, true});
      if (!written) return writer_error(written.error());
    }
  }

  if (auto finished = writer->finish(); !finished) return writer_error(finished.error());
  return {};
}

}  // namespace torvex::adapters::recording::muxer
