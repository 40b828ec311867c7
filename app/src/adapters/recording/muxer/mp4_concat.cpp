#include "app/src/adapters/recording/muxer/mp4_concat.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "app/src/adapters/recording/muxer/box_builder.h"
#include "app/src/adapters/recording/muxer/moov_read.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/muxer/planned_output.h"
#include "app/src/adapters/recording/muxer/presentation_edit.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t clamp_u128(unsigned __int128 v) {
  return v > kU64Max ? kU64Max : static_cast<std::uint64_t>(v);
}

void retime(std::vector<SourceSample>& samples) {
  std::uint64_t t = 0;
  for (SourceSample& s : samples) {
    s.decode_time = t;
    t = base::sat_add(t, std::uint64_t{s.duration});
  }
}

// How many leading samples of `next` repeat the tail of `joined`: adjacent
// cuts of one recording both hold the pictures around their seam (the later
// one decodes from its key frame, the earlier one keeps the references its
// last pictures need). The later part continues the earlier part's decode
// order there, so its copies are dropped. Leading pictures a cut dropped
// (an open GOP's) may be missing from `next` and are skipped over.
std::size_t repeated_lead(const std::vector<SourceSample>& joined,
                          const std::vector<SourceSample>& next) {
  if (joined.empty() || next.empty() || !next.front().is_sync) return 0;
  std::size_t at = joined.size();
  while (at > 0 && !(joined[at - 1].is_sync && joined[at - 1].data == next.front().data)) --at;
  if (at == 0) return 0;
  std::size_t taken = 1, matched = at - 1;
  for (std::size_t a = at; a < joined.size() && taken < next.size(); ++a) {
    if (joined[a].data == next[taken].data) ++taken, matched = a;
  }
  // Only a repeat that runs to the end of what is joined is an overlap, or
  // one followed only by the key frame's leading pictures (shown before it):
  // an earlier part cut at that key frame ends with them, and the later part
  // dropped its copies.
  auto shown = [](const SourceSample& s) {
    return static_cast<std::int64_t>(s.decode_time) + s.composition_offset;
  };
  const std::int64_t key_shown = shown(joined[at - 1]);
  for (std::size_t a = matched + 1; a < joined.size(); ++a) {
    if (shown(joined[a]) >= key_shown) return 0;
  }
  return taken;
}

// Cuts `limit` ticks: the crossing sample is shortened, later ones dropped.
void cut_video(std::vector<SourceSample>& samples, std::uint64_t limit) {
  std::uint64_t t = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (t >= limit) {
      samples.resize(i);
      return;
    }
    const std::uint64_t room = limit - t;
    if (samples[i].duration > room) samples[i].duration = static_cast<std::uint32_t>(room);
    t += samples[i].duration;
  }
}

void cut_lead(RewriteAudioTrack& track, std::uint64_t dropped, std::uint32_t video_timescale) {
  const std::uint64_t cut = clamp_u128(static_cast<unsigned __int128>(dropped) *
                                       std::max<std::uint32_t>(track.timescale, 1) /
                                       std::max<std::uint32_t>(video_timescale, 1));
  std::erase_if(track.samples, [&](const SourceSample& s) { return s.decode_time < cut; });
  for (SourceSample& s : track.samples) s.decode_time = base::sat_sub(s.decode_time, cut);
}

}  // namespace

std::optional<RewriteAudioTrack> build_concat_audio_track(
    std::span<const audio::AacPacket> packets) {
  std::vector<const audio::AacPacket*> kept;
  for (const audio::AacPacket& p : packets) {
    if (p.bytes && !p.bytes->empty()) kept.push_back(&p);
  }
  if (kept.empty()) return std::nullopt;
  const std::uint32_t rate = std::max<std::uint32_t>(kept.front()->sample_rate, 1);
  const std::uint16_t channels = kept.front()->channel_count;
  RewriteAudioTrack track;
  track.avg_bitrate = 0;
  track.object_type = 2;
  track.freq_index = frequency_index(rate);
  track.channel_config = channels == 0   ? 1
                         : channels >= 8 ? 2
                                         : static_cast<std::uint8_t>(channels);
  track.timescale = rate;
  track.channel_count = std::max<std::uint16_t>(channels, 1);
  track.samples.reserve(kept.size());
  for (const audio::AacPacket* p : kept) {
    SourceSample s;
    s.data = SampleData(p->bytes);  // shared and immutable: no copy
    s.decode_time = clamp_u128(
        static_cast<unsigned __int128>(std::max<std::int64_t>(p->start_time, 0)) * rate / 10000000);
    const unsigned __int128 d =
        (static_cast<unsigned __int128>(std::max<std::int64_t>(p->duration, 1)) * rate + 5000000) /
        10000000;
    s.duration = static_cast<std::uint32_t>(std::clamp<unsigned __int128>(d, 1, 0xFFFFFFFFu));
    s.is_sync = true;
    track.samples.push_back(std::move(s));
  }
  std::stable_sort(
      track.samples.begin(), track.samples.end(),
      [](const SourceSample& a, const SourceSample& b) { return a.decode_time < b.decode_time; });
  retime(track.samples);
  return track;
}

MuxResult<std::uint64_t> concat_mp4_segments(const ClipSelection& selection,
                                             const std::filesystem::path& output) {
  auto unsupported = [](std::string text) {
    return std::unexpected(Mp4MuxError::unsupported(std::move(text)));
  };
  if (selection.segments.empty()) return unsupported("no MP4 segments to mux with mixed audio");

  std::optional<SourceVideoTrack> config;
  std::vector<SourceSample> joined;
  PlannedOutput plan;
  std::vector<Mp4Reader> readers;
  // The parts' own edits: what the first hides before its presentation, and
  // how long all of them are presented (video ticks).
  std::uint64_t first_hidden = 0, presented = 0;
  bool edited = false;
  for (const RingSegment& segment : selection.segments) {
    if (segment.codec.container_label != kMp4Container) {
      return unsupported("expected MP4-container segment, found " + segment.codec.container_label);
    }
    // The reader patches its bytes in place: a segment held in memory (shared
    // with the replay ring) is copied first.
    // A file segment is mapped unless the output replaces it.
    // Its sample data is then copied file to file.
    std::error_code same_ec;
    const bool in_memory =
        segment.memory || std::filesystem::equivalent(segment.path, output, same_ec);
    auto reader = segment.memory ? read_mp4_segment(*segment.memory)
                  : in_memory    ? read_mp4_file(segment.path)
                                 : read_mp4_file_mapped(segment.path);
    if (!reader) return std::unexpected(reader.error());
    if (const auto bytes = reader->bytes()) {
      // The samples keep the reader's bytes alive until the plan is written.
      if (in_memory) {
        plan.add_memory(nullptr, *bytes);
      } else {
        plan.add_file(segment.path, *bytes);
      }
    }
    if (reader->fragmented()) return unsupported("fragmented MP4 segments are not supported");
    auto track = segment.memory ? read_mp4_tracks_in_bytes(*reader, *segment.memory)
                                : read_mp4_tracks(*reader, segment.path);
    if (!track) return std::unexpected(track.error());
    if (!config) config = *track;
    auto samples = read_track_samples(*reader, track->track_id);
    if (!samples) return std::unexpected(samples.error());
    std::uint64_t part_ticks = 0;
    for (const SourceSample& s : *samples)
      part_ticks = base::sat_add(part_ticks, std::uint64_t{s.duration});
    if (const auto edit = segment.memory ? std::nullopt : read_presentation_edit(segment.path)) {
      if (!edited && joined.empty()) first_hidden = edit->media_time;
      edited = true;
      const double ticks =
          std::round(edit->presentation_seconds *
                     static_cast<double>(std::max<std::uint32_t>(config->timescale, 1)));
      part_ticks = std::min(part_ticks, ticks > 0 ? static_cast<std::uint64_t>(ticks) : 0);
    }
    presented = base::sat_add(presented, part_ticks);
    const std::size_t repeated = repeated_lead(joined, *samples);
    joined.insert(joined.end(),
                  std::make_move_iterator(samples->begin() + static_cast<std::ptrdiff_t>(repeated)),
                  std::make_move_iterator(samples->end()));
    // Kept while the plan is made, so that no later part is mapped where
    // this one was and taken for it.
    readers.push_back(std::move(*reader));
  }
  if (!config) return unsupported("no decoder config found in MP4 segments");
  if (joined.empty()) return unsupported("MP4 segments contain no video samples");
  retime(joined);

  auto sync =
      std::find_if(joined.begin(), joined.end(), [](const SourceSample& s) { return s.is_sync; });
  if (sync == joined.end()) return unsupported("MP4 segment contains no sync video sample");
  std::uint64_t dropped_duration = 0;
  const auto dropped_samples = static_cast<std::uint32_t>(
      std::min<std::ptrdiff_t>(sync - joined.begin(), std::numeric_limits<std::uint32_t>::max()));
  if (sync != joined.begin()) {
    for (auto it = joined.begin(); it != sync; ++it) {
      dropped_duration = base::sat_add(dropped_duration, std::uint64_t{it->duration});
    }
    joined.erase(joined.begin(), sync);
    retime(joined);
    TORVEX_DEBUG(kLogTarget,
                 "dropped leading non-sync MP4 video samples so output starts on a decodable frame",
                 log::display("codec", "MP4 segment"),
                 log::display("dropped_samples", dropped_samples),
                 log::display("dropped_duration_units", dropped_duration));
  }

  const std::uint32_t ts = std::max<std::uint32_t>(config->timescale, 1);
  if (selection.window_end <= selection.window_start) {
    cut_video(joined,
              base::sat_mul(std::uint64_t{std::max<std::uint32_t>(selection.output_seconds, 1)},
                            std::uint64_t{ts}));
  }

  std::vector<RewriteAudioTrack> audio;
  if (auto mixed = build_concat_audio_track(selection.mixed_audio))
    audio.push_back(std::move(*mixed));
  for (const EncodedAudioTrack& t : selection.audio_tracks) {
    if (auto track = build_concat_audio_track(t.packets)) audio.push_back(std::move(*track));
  }
  if (dropped_duration != 0) {
    for (RewriteAudioTrack& t : audio) cut_lead(t, dropped_duration, ts);
  }

  auto written = config->codec == SourceCodec::H264
                     ? rewrite_h264_from_mp4(*config, joined, audio, plan)
                     : rewrite_hevc_from_mp4(*config, joined, audio, plan);
  if (!written) return std::unexpected(written.error());
  // Every track here is save-time AAC, which starts with the encoder's priming.
  const std::vector<std::uint32_t> priming(audio.size(), kEncodedAudioPrimingFrames);
  if (selection.window_end <= selection.window_start && edited) {
    // No window: the parts' own edits say what is shown, from the first
    // one's start for as long as they are presented together.
    // Where the last picture ends on the composition timeline the edit uses.
    std::uint64_t total = 0;
    for (const SourceSample& s : joined) {
      const std::int64_t end = static_cast<std::int64_t>(s.decode_time) + s.composition_offset +
                               static_cast<std::int64_t>(s.duration);
      total = std::max(total, end > 0 ? static_cast<std::uint64_t>(end) : 0);
    }
    const std::uint64_t hidden = std::min(base::sat_sub(first_hidden, dropped_duration), total);
    const std::uint64_t shown = std::min(presented, total - hidden);
    const auto segment_ms = clamp_u128(static_cast<unsigned __int128>(shown) * 1000 / ts);
    const auto media_time = static_cast<std::int64_t>(
        std::min<unsigned __int128>(static_cast<unsigned __int128>(hidden) * 10000000 / ts,
                                    std::numeric_limits<std::int64_t>::max()));
    if (auto edit = apply_presentation_edit(plan, segment_ms, media_time, false, priming); !edit) {
      return std::unexpected(edit.error());
    }
  } else if (auto edit = pick_preroll_boundary(plan, selection, priming); !edit) {
    return std::unexpected(edit.error());
  }
  auto saved = write_planned_mp4(
      plan, output, config->codec == SourceCodec::H264 ? PlannedCodec::H264 : PlannedCodec::Hevc);
  if (!saved) return std::unexpected(saved.error());
  if (*saved) {
    TORVEX_WARN(kLogTarget,
                "failed to apply MP4 faststart to MF clip; saved without moov-first layout",
                log::display("path", output.string()), log::display("error", (*saved)->display()));
  }
  saved_mp4_diagnostics(output, "mp4 segment concat", dropped_duration, dropped_samples);

  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(output, ec);
  if (ec) return std::unexpected(Mp4MuxError::io(ec));
  return static_cast<std::uint64_t>(size);
}

}  // namespace torvex::adapters::recording::muxer
