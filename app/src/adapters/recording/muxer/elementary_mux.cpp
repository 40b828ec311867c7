#include "app/src/adapters/recording/muxer/elementary_mux.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "app/src/adapters/recording/muxer/annexb.h"
#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/cadence.h"
#include "app/src/adapters/recording/muxer/h264_writer.h"
#include "app/src/adapters/recording/muxer/hevc_writer.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/muxer/output_sink.h"
#include "app/src/adapters/recording/muxer/planned_output.h"
#include "app/src/adapters/recording/muxer/presentation_edit.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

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

// Lets the plan take the segments' NAL units by reference to their files.
SegmentBytesHook plan_segments(PlannedOutput& plan) {
  return [&plan](const RingSegment& segment, const SharedBytes& bytes) {
    // A segment read from disk may reuse the last one's buffer.
    plan.retire_views();
    if (segment.memory) {
      plan.add_memory(bytes, *bytes);
    } else {
      plan.add_file(segment.path, *bytes, false);
    }
  };
}

// What the first pass over the segments learns: the stream's facts, where
// the first sync picture is and, for HEVC, every sample's size (its mdat
// header comes before the sample bytes).
struct FirstPass {
  StreamHeader header;
  std::size_t first_sync = kNone;
  std::vector<MuxSample> hevc_samples;
  std::optional<Mp4MuxError> sample_error;
};

MuxResult<FirstPass> first_pass(VideoCodec codec, const ClipSelection& selection) {
  FirstPass pass;
  std::size_t index = 0;
  auto header = stream_access_units(codec, selection, [&](AccessUnit&& au) -> MuxResult<void> {
    if (au.is_sync && pass.first_sync == kNone) pass.first_sync = index;
    if (codec == VideoCodec::Hevc && !pass.sample_error) {
      auto size = hevc_sample_size(au);
      if (size) {
        pass.hevc_samples.push_back({*size, 1, au.is_sync});
      } else {
        pass.sample_error = size.error();  // reported where the writer starts
      }
    }
    ++index;
    return {};
  });
  if (!header) return std::unexpected(header.error());
  pass.header = std::move(*header);
  return pass;
}

// The access units from the first sync picture on, with their durations,
// handed to `write` by a second pass over the segments.
template <typename Write>
MuxResult<void> second_pass(VideoCodec codec, const ClipSelection& selection,
                            const FirstPass& first, const MuxTiming& timing, PlannedOutput& plan,
                            Write&& write) {
  std::size_t index = 0;
  auto header = stream_access_units(
      codec, selection,
      [&](AccessUnit&& au) -> MuxResult<void> {
        const std::size_t i = index++;
        if (i >= timing.durations.size())
          return std::unexpected(Mp4MuxError::io(segment_changed_error()));
        if (i < first.first_sync) return {};
        au.duration = timing.durations[i];
        return write(au);
      },
      plan_segments(plan));
  if (!header) return std::unexpected(header.error());
  if (header->access_units != first.header.access_units) {
    return std::unexpected(Mp4MuxError::io(segment_changed_error()));
  }
  return {};
}

// What the diagnostics report of the dropped lead.
struct DroppedLead {
  std::uint64_t samples = 0;
  std::uint64_t duration_units = 0;
};

DroppedLead lead_of(std::string_view codec_name, std::size_t first_sync, const MuxTiming& timing) {
  DroppedLead dropped{first_sync, 0};
  for (std::size_t i = 0; i < first_sync; ++i) {
    dropped.duration_units =
        base::sat_add(dropped.duration_units, std::uint64_t{timing.durations[i]});
  }
  if (dropped.samples > 0) {
    TORVEX_DEBUG(
        kLogTarget, "dropped leading non-sync video samples so MP4 starts on a decodable frame",
        log::display("codec", codec_name), log::display("dropped_samples", dropped.samples),
        log::display("dropped_duration_units", dropped.duration_units),
        log::display("timescale", timing.timescale));
  }
  return dropped;
}

// An H.264 clip in one pass over the segments, for the usual case of one
// capture timestamp per picture: the timing is then known before the count,
// and samples go out as they are parsed. The bytes are those of write_clip.
// False (the output to be started again) when the count does not match the
// timestamps, since the timing then depends on the count.
MuxResult<bool> write_h264_clip_in_one_pass(const ClipSelection& selection, PlannedOutput& file,
                                            DroppedLead& dropped) {
  std::size_t stamps = 0;
  for (const RingSegment& s : selection.segments) stamps += s.frame_timestamps.size();
  if (stamps == 0) return false;
  const MuxTiming timing = frame_cadence(
      selection.segments, stamps,
      fallback_frame_rate(stamps, selection.output_seconds, selection.segments.back().fps));
  auto writer = H264Mp4Writer::begin_streaming(file, selection.segments.back().width,
                                               selection.segments.back().height, timing.timescale);
  if (!writer) return std::unexpected(writer.error());

  std::size_t index = 0;
  std::size_t first_sync = kNone;
  bool more_pictures_than_stamps = false;
  auto header = stream_access_units(
      VideoCodec::H264, selection,
      [&](AccessUnit&& au) -> MuxResult<void> {
        const std::size_t i = index++;
        if (i >= stamps) {
          more_pictures_than_stamps = true;
          return std::unexpected(Mp4MuxError::io(segment_changed_error()));  // stops the pass
        }
        if (first_sync == kNone && au.is_sync) first_sync = i;
        if (first_sync == kNone) return {};
        au.duration = timing.durations[i];
        return writer->write_access_unit(au);
      },
      plan_segments(file));
  if (more_pictures_than_stamps) return false;
  if (!header) return std::unexpected(header.error());
  if (header->access_units != stamps) return false;
  if (first_sync == kNone) {
    return std::unexpected(Mp4MuxError::invalid_h264("H.264 stream contains no sync/IDR frame"));
  }

  dropped = lead_of("H.264", first_sync, timing);
  std::vector<ClipAudioTrack> audio = prepare_mux_audio_tracks(selection);
  cut_audio_lead(audio, dropped.duration_units, timing.timescale);
  if (auto finished = writer->finish(audio, header->sps.bytes(), header->pps.bytes()); !finished) {
    return std::unexpected(finished.error());
  }
  return true;
}

MuxResult<void> write_clip(VideoCodec codec, const ClipSelection& selection, PlannedOutput& file,
                           DroppedLead& dropped) {
  // Two passes over the segments, so that only one segment is in memory at a
  // time: the first finds the picture count (the timing depends on it) and
  // the first sync picture, the second writes.
  auto first = first_pass(codec, selection);
  if (!first) return std::unexpected(first.error());
  const std::size_t n = first->header.access_units;
  const std::uint32_t fallback =
      fallback_frame_rate(n, selection.output_seconds, selection.segments.back().fps);
  const MuxTiming timing = frame_cadence(selection.segments, n, fallback);

  const std::string_view codec_name = codec == VideoCodec::H264 ? "H.264" : "HEVC";
  if (first->first_sync == kNone) {
    return std::unexpected(
        codec == VideoCodec::H264
            ? Mp4MuxError::invalid_h264("H.264 stream contains no sync/IDR frame")
            : Mp4MuxError::invalid_hevc("HEVC stream contains no sync/IDR frame"));
  }
  dropped = lead_of(codec_name, first->first_sync, timing);

  std::vector<ClipAudioTrack> audio = prepare_mux_audio_tracks(selection);
  cut_audio_lead(audio, dropped.duration_units, timing.timescale);

  const StreamHeader& h = first->header;
  if (codec == VideoCodec::H264) {
    auto writer = H264Mp4Writer::begin(file, h.sps.bytes(), h.pps.bytes(), h.width, h.height,
                                       timing.timescale);
    if (!writer) return std::unexpected(writer.error());
    auto written = second_pass(codec, selection, *first, timing, file,
                               [&](const AccessUnit& au) { return writer->write_access_unit(au); });
    if (!written) return written;
    return writer->finish(audio);
  }

  if (first->sample_error) return std::unexpected(*first->sample_error);
  MuxTrackPlan video;
  video.timescale = timing.timescale;
  video.samples.assign(first->hevc_samples.begin() + static_cast<std::ptrdiff_t>(first->first_sync),
                       first->hevc_samples.end());
  for (std::size_t i = 0; i < video.samples.size(); ++i) {
    video.samples[i].duration = timing.durations[first->first_sync + i];
  }
  auto writer = HevcMp4Writer::begin(file, std::move(video), audio);
  if (!writer) return std::unexpected(writer.error());
  auto written = second_pass(codec, selection, *first, timing, file, [&](const AccessUnit& au) {
    return (*writer)->write_access_unit(au);
  });
  if (!written) return written;
  return (*writer)->finish(h.width, h.height, h.vps.bytes(), h.sps.bytes(), h.pps.bytes(),
                           h.profile);
}

}  // namespace

MuxResult<std::uint64_t> mux_elementary_segments(const ClipSelection& selection,
                                                 const std::filesystem::path& output) {
  const std::optional<VideoCodec> codec = choose_codec(selection);
  if (!codec) return std::unexpected(Mp4MuxError::unsupported(joined_labels(selection)));

  // Laid out in memory with the NAL units taken by reference to the
  // segments, then written once.
  auto plan = std::make_unique<PlannedOutput>();
  DroppedLead dropped;
  MuxResult<void> written;
  bool done = false;
  if (*codec == VideoCodec::H264) {
    auto one_pass = write_h264_clip_in_one_pass(selection, *plan, dropped);
    if (one_pass) {
      done = *one_pass;
    } else {
      written = std::unexpected(one_pass.error());
      done = true;
    }
    // Otherwise started again with the timing the count gives.
    if (!done) plan = std::make_unique<PlannedOutput>();
  }
  if (!done) written = write_clip(*codec, selection, *plan, dropped);
  if (!written) return std::unexpected(written.error());

  const std::vector<std::uint32_t> priming = audio_priming(prepare_mux_audio_tracks(selection));
  if (auto edit = pick_preroll_boundary(*plan, selection, priming); !edit) {
    return std::unexpected(edit.error());
  }

  auto saved = write_planned_mp4(
      *plan, output, *codec == VideoCodec::H264 ? PlannedCodec::H264 : PlannedCodec::Hevc);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    TORVEX_WARN(kLogTarget,
                "failed to apply MP4 faststart post-process; clip saved without moov-first layout",
                log::display("path", output.string()), log::display("error", (*saved)->display()));
  }

  saved_mp4_diagnostics(output, "elementary mux", dropped.duration_units,
                        static_cast<std::uint32_t>(std::min<std::uint64_t>(
                            dropped.samples, std::numeric_limits<std::uint32_t>::max())));

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(output, ec);
  if (ec) return std::unexpected(Mp4MuxError::io(ec));
  return static_cast<std::uint64_t>(size);
}

}  // namespace torvex::adapters::recording::muxer
