#include "app/src/adapters/recording/muxer/mp4_trim.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/src/adapters/recording/muxer/moov_read.h"
#include "app/src/adapters/recording/muxer/mp4_rewrite.h"
#include "app/src/adapters/recording/muxer/planned_output.h"
#include "app/src/adapters/recording/muxer/presentation_edit.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t to_ticks(double seconds, std::uint64_t timescale, bool nearest = false) {
  const double exact = seconds * static_cast<double>(timescale);
  const double v = nearest ? std::round(exact) : std::floor(exact);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return kU64Max;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t mul_div_sat(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const unsigned __int128 v = static_cast<unsigned __int128>(a) * b / std::max<std::uint64_t>(c, 1);
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

// Composition time; a negative one counts as 0.
std::uint64_t shown_at(const SourceSample& s) {
  const std::int64_t t =
      static_cast<std::int64_t>(s.decode_time) + static_cast<std::int64_t>(s.composition_offset);
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

void retime(std::vector<SourceSample>& samples) {
  std::uint64_t t = 0;
  for (SourceSample& s : samples) {
    s.decode_time = t;
    t = base::sat_add(t, std::uint64_t{s.duration});
  }
}

}  // namespace

MuxResult<Mp4TrimResult> trim_mp4(const std::filesystem::path& source,
                                  const std::filesystem::path& output, double start_seconds,
                                  double end_seconds) {
  if (!std::isfinite(start_seconds) || !std::isfinite(end_seconds) ||
      !(start_seconds < end_seconds)) {
    return std::unexpected(
        Mp4MuxError::unsupported("trim range must have a finite end after start"));
  }
  // The source is mapped and its sample data copied file to file, unless
  // the output replaces it: it is then read into memory, since the output
  // may have to be written in its place.
  std::error_code same_ec;
  const bool in_place = std::filesystem::equivalent(source, output, same_ec);
  auto reader = in_place ? read_mp4_file(source) : read_mp4_file_mapped(source);
  if (!reader) return std::unexpected(reader.error());
  PlannedOutput plan;
  if (const auto bytes = reader->bytes()) {
    if (in_place) {
      plan.add_memory(nullptr, *bytes);
    } else {
      plan.add_file(source, *bytes);
    }
  }
  if (reader->fragmented()) {
    return std::unexpected(
        Mp4MuxError::unsupported("fragmented MP4 trimming is not supported yet"));
  }
  auto track = read_mp4_tracks(*reader, source);
  if (!track) return std::unexpected(track.error());
  // A file cut short in its media data trims as far as it is whole.
  auto video = read_track_samples(*reader, track->track_id, SampleReach::WholePart);
  if (!video) return std::unexpected(video.error());
  const Mp4Track* video_track = reader->track(track->track_id);
  const bool cut_short = video_track != nullptr && video->size() < video_track->sample_count;
  if (video->empty()) {
    return std::unexpected(
        Mp4MuxError::unsupported(cut_short ? "truncated MP4: no video sample lies inside the file"
                                           : "clip has no video samples to trim"));
  }

  const std::uint64_t ts = std::max<std::uint32_t>(track->timescale, 1);
  std::uint64_t hidden = 0;  // H
  double lead = 0;           // an empty edit: the media is shown this much later
  const auto edit = read_presentation_edit(source);
  if (edit) {
    hidden = edit->media_time;
    lead = edit->empty_seconds;
    end_seconds = std::min(end_seconds, lead + edit->presentation_seconds);
  }
  const std::uint64_t lead_ticks = to_ticks(lead, ts, true);
  auto media_ticks = [&](double seconds) {
    return base::sat_add(base::sat_sub(to_ticks(std::max(seconds, 0.0), ts), lead_ticks), hidden);
  };
  const std::uint64_t start_ticks = media_ticks(start_seconds);
  const std::uint64_t end_ticks = media_ticks(end_seconds);

  // Bounds are taken where samples are shown, not where they decode: with
  // B-frames and open GOPs the two orders differ.
  std::size_t first = video->size();
  for (std::size_t i = 0; i < video->size(); ++i) {
    const SourceSample& s = (*video)[i];
    if (s.is_sync && (first == video->size() || shown_at(s) <= start_ticks)) first = i;
  }
  if (first == video->size()) first = 0;  // no sync table entry: start at the top
  const std::uint64_t decode_start = (*video)[first].decode_time;  // O
  const std::uint64_t sync_shown = shown_at((*video)[first]);
  std::size_t last = first;  // one past the last sample shown before the end
  for (std::size_t i = first; i < video->size(); ++i) {
    if (shown_at((*video)[i]) < end_ticks) last = i + 1;
  }
  if (cut_short && std::none_of(video->begin(), video->end(), [&](const SourceSample& s) {
        return shown_at(s) >= start_ticks;
      })) {
    return std::unexpected(
        Mp4MuxError::unsupported("truncated MP4: the trim range starts after the file's end"));
  }
  if (last == first || sync_shown >= end_ticks) {
    return std::unexpected(
        Mp4MuxError::unsupported("trim range does not include any video samples"));
  }
  std::vector<SourceSample> taken;
  taken.reserve(last - first);
  // Pictures shown before the start sync sample but decoded after it (an open
  // GOP's leading pictures) refer to what was cut away: they are dropped and
  // their time given to the sync sample so the others keep their timestamps.
  for (std::size_t i = first; i < last; ++i) {
    SourceSample& s = (*video)[i];
    if (i > first && shown_at(s) < sync_shown) {
      taken.front().duration = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(std::uint64_t{taken.front().duration} + s.duration, 0xFFFFFFFFu));
      continue;
    }
    taken.push_back(std::move(s));
  }
  video->clear();
  // What the output shows, in source media ticks: from the last picture at
  // or before the start (the lead-in and a B-frame delay stay hidden) to the
  // end of the last picture shown before the end.
  std::uint64_t shown = std::max(sync_shown, hidden), shown_end = 0, natural_end = 0;
  for (const SourceSample& s : taken) {
    const std::uint64_t at = shown_at(s), end = base::sat_add(at, std::uint64_t{s.duration});
    if (at <= start_ticks && at > shown) shown = at;
    if (at < end_ticks) shown_end = std::max(shown_end, end);
    natural_end = std::max(natural_end, end);
  }
  if (shown_end <= shown) {
    return std::unexpected(
        Mp4MuxError::unsupported("trim range does not include any video samples"));
  }
  retime(taken);

  // Where the output starts on the source's presentation timeline.
  const std::uint64_t from_presentation = base::sat_add(shown - hidden, lead_ticks);
  const std::uint64_t to_presentation = base::sat_add(base::sat_sub(shown_end, hidden), lead_ticks);
  std::vector<RewriteAudioTrack> audio;
  // Per audio track, the samples its output edit hides before the first one
  // shown with the first picture.
  std::vector<std::uint32_t> audio_lead;
  for (const SourceAudioTrack& a : track->audio_tracks) {
    const std::uint64_t a_ts = std::max<std::uint32_t>(a.timescale, 1);
    // The audio is picked where it is heard: its own edit (encoder priming,
    // a late start) maps the presentation onto its media.
    std::uint64_t a_hidden = 0, a_empty = 0;
    if (const auto a_edit = read_track_edit(source, a.track_id)) {
      a_hidden = a_edit->media_time;
      a_empty = to_ticks(a_edit->empty_seconds, a_ts, true);
    }
    auto a_media = [&](std::uint64_t presentation) {
      return base::sat_add(base::sat_sub(mul_div_sat(a_ts, presentation, ts), a_empty), a_hidden);
    };
    const std::uint64_t a_start = a_media(from_presentation);
    const std::uint64_t a_end = a_media(to_presentation);
    auto samples = read_track_samples(*reader, a.track_id, SampleReach::WholePart);
    if (!samples) return std::unexpected(samples.error());
    RewriteAudioTrack out{{},
                          a.avg_bitrate,
                          a.object_type,
                          a.freq_index,
                          a.channel_config,
                          static_cast<std::uint32_t>(a_ts),
                          a.channel_count};
    for (SourceSample& s : *samples) {
      const std::uint64_t end = base::sat_add(s.decode_time, std::uint64_t{s.duration});
      if (end > a_start && s.decode_time < a_end) out.samples.push_back(std::move(s));
    }
    const std::uint64_t lead_in =
        out.samples.empty() ? 0 : base::sat_sub(a_start, out.samples.front().decode_time);
    audio_lead.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(lead_in, 0xFFFFFFFFu)));
    retime(out.samples);
    audio.push_back(std::move(out));
  }

  auto written = track->codec == SourceCodec::H264
                     ? rewrite_h264_from_mp4(*track, taken, audio, plan)
                     : rewrite_hevc_from_mp4(*track, taken, audio, plan);
  if (!written) return std::unexpected(written.error());

  const std::uint64_t preroll = shown - decode_start;
  const std::uint64_t presented = base::sat_sub(shown_end, shown);  // Z
  const bool audio_edit =
      std::any_of(audio_lead.begin(), audio_lead.end(), [](std::uint32_t n) { return n > 0; });
  if (preroll > 0 || shown_end < natural_end || audio_edit) {
    const std::uint64_t segment = mul_div_sat(presented, 1000, ts);
    const std::uint64_t media_time = std::min<std::uint64_t>(
        mul_div_sat(preroll, 10000000, ts), std::numeric_limits<std::int64_t>::max());
    if (auto edited = apply_presentation_edit(plan, segment, static_cast<std::int64_t>(media_time),
                                              false, audio_lead);
        !edited) {
      return std::unexpected(edited.error());
    }
  }
  auto saved = write_planned_mp4(
      plan, output, track->codec == SourceCodec::H264 ? PlannedCodec::H264 : PlannedCodec::Hevc);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    TORVEX_WARN(kLogTarget, "failed to apply MP4 faststart post-process to trimmed clip",
                log::display("path", output.string()), log::display("error", (*saved)->display()));
  }

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(output, ec);
  if (ec) return std::unexpected(Mp4MuxError::io(ec));
  Mp4TrimResult result;
  result.codec = track->codec == SourceCodec::H264 ? "H.264" : "HEVC";
  result.size_bytes = size;
  result.actual_start_seconds = static_cast<double>(from_presentation) / static_cast<double>(ts);
  const std::uint64_t seconds = presented / ts + (presented % ts != 0 ? 1 : 0);
  result.duration_seconds =
      static_cast<std::uint32_t>(std::clamp<std::uint64_t>(seconds, 1, 0xFFFFFFFFu));
  result.width = track->width;
  result.height = track->height;
  result.fps = std::max<std::uint32_t>(track->frame_rate, 1);
  return result;
}

}  // namespace torvex::adapters::recording::muxer
