/*
 * Writes H.264 access units and AAC audio tracks into one MP4 through an Mp4Writer. A writer is
 * opened by begin or begin_streaming, takes the video samples in decode order through
 * write_access_unit, and is closed by finish, which appends the audio after all video. One opened
 * by begin_streaming has no real parameter sets yet and must be closed by the finish that takes
 * them.
 */
#include "app/src/adapters/recording/muxer/h264_writer.h"

#include <algorithm>
#include <limits>

namespace torvex::adapters::recording::muxer {
namespace {

// Serves the methods that return MuxResult<void>; begin has another result type and wraps its
// errors itself.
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

MuxResult<H264Mp4Writer> H264Mp4Writer::begin(OutputSink& out, std::span<const std::uint8_t> sps,
                                              std::span<const std::uint8_t> pps,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t timescale) {
  auto writer = Mp4Writer::start(out, h264_file_settings());
  if (!writer) return std::unexpected(Mp4MuxError::writer(writer.error().text));
  AvcTrackSettings avc;
  // Limited to the 16-bit fields instead of being cut off by the cast: 70000 becomes 65535, not
  // 4464.
  avc.width = static_cast<std::uint16_t>(std::min<std::uint32_t>(width, 0xFFFF));
  avc.height = static_cast<std::uint16_t>(std::min<std::uint32_t>(height, 0xFFFF));
  avc.sps.assign(sps.begin(), sps.end());
  avc.pps.assign(pps.begin(), pps.end());
  // A timescale of 0 is raised to 1, since it is the number of units per second.
  auto video = writer->add_track({std::max<std::uint32_t>(timescale, 1), std::move(avc)});
  if (!video) return std::unexpected(Mp4MuxError::writer(video.error().text));
  return H264Mp4Writer(std::move(*writer), *video);
}

// For callers that learn the SPS and PPS only after the last picture but want to write samples as
// they are parsed. Size and timescale must be final here.
MuxResult<H264Mp4Writer> H264Mp4Writer::begin_streaming(OutputSink& out, std::uint32_t width,
                                                        std::uint32_t height,
                                                        std::uint32_t timescale) {
  // Stand-ins that pass the track checks; finish replaces them.
  const std::uint8_t placeholder[4] = {};
  return begin(out, placeholder, {}, width, height, timescale);
}

// NAL units of 30 and 500 bytes give four parts, prefix, 30 bytes, prefix, 500 bytes, and a sample
// of 538 bytes. The two vectors are members so that their storage is reused between pictures.
MuxResult<void> H264Mp4Writer::write_access_unit(const AccessUnit& au) {
  // The NAL units go to the writer where they lie, each after its prefix.
  prefixes_.clear();
  for (const NalUnit& nal : au.nal_units) {
    if (nal.size > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(Mp4MuxError::invalid_h264("NAL unit is too large for MP4"));
    }
    put_u32(prefixes_, static_cast<std::uint32_t>(nal.size));
  }
  parts_.clear();
  // A separate loop, because the parts point into `prefixes_`: growing it while spans exist could
  // move its storage and leave them dangling.
  for (std::size_t i = 0; i < au.nal_units.size(); ++i) {
    parts_.push_back(std::span(prefixes_).subspan(4 * i, 4));
    parts_.push_back(au.nal_units[i].bytes());
  }
  // The sample's own byte field stays empty, as the parts carry the data.
  auto written = writer_.write_sample_parts(video_, {{}, au.duration, 0, au.is_sync}, parts_);
  if (!written) return writer_error(written.error());
  return {};
}

MuxResult<void> H264Mp4Writer::finish(std::span<const ClipAudioTrack> audio) {
  for (const ClipAudioTrack& track : audio) {
    // A track without samples gets no entry in the file.
    if (track.samples.empty()) continue;
    // Clip audio is always 48 kHz stereo AAC LC; only the timescale follows
    // the track.
    auto id = writer_.add_track({track.sample_rate, AacTrackSettings{2, 3, 2, 0}});
    if (!id) return writer_error(id.error());
    for (const AudioSample& s : track.samples) {
      auto written = writer_.write_sample(*id, {*s.bytes, s.duration, 0, true});
      if (!written) return writer_error(written.error());
    }
  }
  if (auto finished = writer_.finish(); !finished) return writer_error(finished.error());
  return {};
}

MuxResult<void> H264Mp4Writer::finish(std::span<const ClipAudioTrack> audio,
                                      std::span<const std::uint8_t> sps,
                                      std::span<const std::uint8_t> pps) {
  // Must precede the other finish, which completes the output.
  if (auto set = writer_.set_avc_parameter_sets(video_, sps, pps); !set) {
    return writer_error(set.error());
  }
  return finish(audio);
}

// Stops at the first failed access unit, without calling finish.
MuxResult<void> write_h264_mp4(const ParsedH264Stream& stream,
                               std::span<const ClipAudioTrack> audio, OutputSink& out) {
  auto writer = H264Mp4Writer::begin(out, stream.sps.bytes(), stream.pps.bytes(), stream.width,
                                     stream.height, stream.timescale);
  if (!writer) return std::unexpected(writer.error());
  for (const AccessUnit& au : stream.access_units) {
    if (auto written = writer->write_access_unit(au); !written) return written;
  }
  return writer->finish(audio);
}

}  // namespace torvex::adapters::recording::muxer
