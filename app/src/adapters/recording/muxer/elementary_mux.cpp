#include "app/src/adapters/recording/muxer/elementary_mux.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <variant>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/cadence.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/h264_writer.h"
#include "app/src/adapters/recording/muxer/hevc_writer.h"
#include "app/src/adapters/recording/muxer/output_sink.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

std::optional<VideoCodec> choose_codec(const ClipSelection& selection) {
  if (selection.segments.empty()) return std::nullopt;
  auto all = [&](std::string_view label) {
    return std::all_of(selection.segments.begin(), selection.segments.end(),
                       [&](const RingSegment& s) { return s.codec.container_label == label; });
  };
  if (all(kH264ElementaryStream)) return VideoCodec::H264;
  if (all(kHevcElementaryStream)) return VideoCodec::Hevc;
  return std::nullopt;
}

std::string joined_labels(const ClipSelection& selection) {
  std::string out;
  for (const RingSegment& s : selection.segments) {
    if (!out.empty()) out += ", ";
    out += s.codec.container_label;
  }
  return out;
}

template <typename Stream>
MuxResult<void> write_clip(Stream& stream, const ClipSelection& selection, VideoCodec codec,
                           FileSink& file) {
  const std::size_t n = stream.access_units.size();
  const std::uint32_t fallback =
      fallback_frame_rate(n, selection.output_seconds, selection.segments.back().fps);
  MuxTiming timing = frame_cadence(selection.segments, n, fallback);
  stream.timescale = timing.timescale;
  for (std::size_t i = 0; i < n; ++i) stream.access_units[i].duration = timing.durations[i];

  const auto sync = std::find_if(stream.access_units.begin(), stream.access_units.end(),
                                 [](const AccessUnit& au) { return au.is_sync; });
  const std::string_view codec_name = codec == VideoCodec::H264 ? "H.264" : "HEVC";
  if (sync == stream.access_units.end()) {
    return std::unexpected(
        codec == VideoCodec::H264
            ? Mp4MuxError::invalid_h264("H.264 stream contains no sync/IDR frame")
            : Mp4MuxError::invalid_hevc("HEVC stream contains no sync/IDR frame"));
  }
  const auto dropped_samples = static_cast<std::uint64_t>(sync - stream.access_units.begin());
  std::uint64_t dropped_duration_units = 0;
  if (dropped_samples > 0) {
    for (auto it = stream.access_units.begin(); it != sync; ++it) {
      dropped_duration_units = base::sat_add(dropped_duration_units, std::uint64_t{it->duration});
    }
    stream.access_units.erase(stream.access_units.begin(), sync);
    TORVEX_DEBUG(
        kLogTarget, "dropped leading non-sync video samples so MP4 starts on a decodable frame",
        log::display("codec", codec_name), log::display("dropped_samples", dropped_samples),
        log::display("dropped_duration_units", dropped_duration_units),
        log::display("timescale", stream.timescale));
  }

  std::vector<ClipAudioTrack> audio = prepare_mux_audio_tracks(selection);
  cut_audio_lead(audio, dropped_duration_units, stream.timescale);

  MuxResult<void> written;
  if constexpr (std::is_same_v<Stream, ParsedH264Stream>) {
    written = write_h264_mp4(stream, audio, file);
  } else {
    written = write_hevc_mp4(stream, audio, file);
  }
  // The handle is closed on every path; a close failure of a finished file
  // means its bytes may not have reached the disk.
  auto closed = file.close();
  if (!written) return written;
  if (!closed) return std::unexpected(Mp4MuxError::io(closed.error()));
  return {};
}

}  // namespace

MuxResult<std::uint64_t> mux_elementary_segments(const ClipSelection& selection,
                                                 const std::filesystem::path& output) {
  const std::optional<VideoCodec> codec = choose_codec(selection);
  if (!codec) return std::unexpected(Mp4MuxError::unsupported(joined_labels(selection)));

  auto file = FileSink::create(output);
  if (!file) return std::unexpected(Mp4MuxError::io(file.error()));

  {
    auto parsed = parse_annexb_stream(*codec, selection);
    if (!parsed) return std::unexpected(parsed.error());
    auto written = std::visit(
        [&](auto& stream) { return write_clip(stream, selection, *codec, *file); }, *parsed);
    if (!written) return std::unexpected(written.error());
  }

  // The presentation edit that starts playback at the requested window start
  // is added here once the box reader exists.

  if (auto faststart = apply_faststart(output); !faststart) {
    TORVEX_WARN(kLogTarget,
                "failed to apply MP4 faststart post-process; clip saved without moov-first layout",
                log::display("path", output.string()),
                log::display("error", faststart.error().display()));
  }

  // The saved-MP4 diagnostics (source "elementary mux" with the dropped
  // lead counters) are logged here once the box reader exists.

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(output, ec);
  if (ec) return std::unexpected(Mp4MuxError::io(ec));
  return static_cast<std::uint64_t>(size);
}

}  // namespace torvex::adapters::recording::muxer
