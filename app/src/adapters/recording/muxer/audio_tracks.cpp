/*
 * Selects the AAC packets of a clip and turns them into tracks whose times and durations are
 * counted in samples. Packets come either from lists already encoded for the whole clip or from
 * the segments, where they are tested against the clip's time window first. Both routes collect
 * pointers to packets that carry bytes and end in make_track, which rescales, sorts and then cuts
 * to the clip length. The window is worked out from the selection and may be absent, in which case
 * the requested output seconds set the length. No state outlives a call.
 */
#include "app/src/adapters/recording/muxer/audio_tracks.h"

#include <algorithm>
#include <limits>
#include <set>

#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/cadence.h"
#include "core/src/base/saturating.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Packet and window times count 100 ns ticks, so a rate in samples per second is applied by
// multiplying by it and dividing by this.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

bool carries_bytes(const audio::AacPacket& p) { return p.bytes && !p.bytes->empty(); }

// Both ranges are half-open: a packet that ends exactly at the window start, or starts exactly at
// its end, stays out. Without a window every packet belongs to the clip.
bool overlaps(const audio::AacPacket& p, const std::optional<TimeRange>& window) {
  if (!window) return true;
  const std::int64_t end = saturating_end_time(p.start_time, p.duration);
  return window->start < end && p.start_time < window->end;
}

// Clip length in samples at `rate`. A window of 25,000,000 ticks (2.5 s) at 48000 gives 120,000;
// an empty or inverted one gives 0, which later removes every sample. Without a window at least
// one second is assumed.
std::uint64_t clip_target_samples(const ClipSelection& selection,
                                  const std::optional<TimeRange>& window, std::uint32_t rate) {
  if (window) {
    const std::int64_t length =
        window->end > window->start ? base::sat_sub(window->end, window->start) : 0;
    return base::mul_div_u64(static_cast<std::uint64_t>(length), rate, kTicksPerSecond);
  }
  return base::sat_mul(std::uint64_t{rate},
                       std::uint64_t{std::max<std::uint32_t>(selection.output_seconds, 1)});
}

// Turns kept packets into one track. `relative` tracks count time from the
// window start (or the first packet without a window); the already encoded
// lists carry clip-relative times and count from 0, and start with `priming`.
ClipAudioTrack make_track(const ClipSelection& selection, const std::optional<TimeRange>& window,
                          std::string_view id, std::string_view label,
                          const std::vector<const audio::AacPacket*>& packets, bool relative,
                          std::uint32_t priming = 0) {
  ClipAudioTrack track;
  // Only a window's edit can hide the priming (untimed selections have no
  // save-time audio).
  if (!window) priming = 0;
  track.priming = priming;
  track.id = std::string(id);
  track.label = std::string(label);
  // `packets` must not be empty; the callers check that. The first packet's rate and channel count
  // stand for the whole track, and the floor of 1 keeps the rate usable as a timescale.
  const audio::AacPacket& first = *packets.front();
  track.sample_rate = std::max<std::uint32_t>(first.sample_rate, 1);
  track.channel_count = std::max<std::uint16_t>(first.channel_count, 1);
  std::int64_t origin = 0;
  if (relative) origin = window ? window->start : first.start_time;

  track.samples.reserve(packets.size());
  for (const audio::AacPacket* p : packets) {
    // A packet that begins before the origin but reaches into the window is placed at 0. A
    // negative value would turn huge in the unsigned cast below.
    const std::int64_t since = std::max<std::int64_t>(base::sat_sub(p->start_time, origin), 0);
    AudioSample sample;
    sample.bytes = p->bytes;
    sample.start_time =
        base::mul_div_u64(static_cast<std::uint64_t>(since), track.sample_rate, kTicksPerSecond);
    // 128-bit arithmetic keeps the product from overflowing. Adding half a second's ticks rounds
    // to the nearest sample: 213,333 ticks at 48000 is 1023.998 samples and becomes 1024, where
    // plain division would give 1023.
    const __int128 ticks = p->duration < 2 ? 1 : p->duration;
    const __int128 samples = (ticks * track.sample_rate + kTicksPerSecond / 2) / kTicksPerSecond;
    sample.duration =
        samples == 0 ? 1 : static_cast<std::uint32_t>(std::min<__int128>(samples, kU32Max));
    track.samples.push_back(std::move(sample));
  }
  // Sorting must come before the cut, which drops samples by position. A stable sort keeps packets
  // with equal times, such as several clamped to 0, in the order they were collected.
  std::stable_sort(
      track.samples.begin(), track.samples.end(),
      [](const AudioSample& a, const AudioSample& b) { return a.start_time < b.start_time; });
  // The edit hides the priming: the media runs that much longer.
  truncate_audio_samples(track.samples,
                         base::sat_add(clip_target_samples(selection, window, track.sample_rate),
                                       std::uint64_t{priming}));
  return track;
}

// Skips the overlap test because the list was made for this clip. Only pointers are kept, so
// `packets` has to stay alive until make_track has returned.
std::optional<ClipAudioTrack> track_from_list(const ClipSelection& selection,
                                              const std::optional<TimeRange>& window,
                                              std::string_view id, std::string_view label,
                                              std::span<const audio::AacPacket> packets) {
  std::vector<const audio::AacPacket*> kept;
  for (const auto& p : packets) {
    if (carries_bytes(p)) kept.push_back(&p);
  }
  if (kept.empty()) return std::nullopt;
  return make_track(selection, window, id, label, kept, false, kEncodedAudioPrimingFrames);
}

}  // namespace

std::optional<ClipAudioTrack> build_audio_track_from_packets(
    const ClipSelection& selection, std::string_view id, std::string_view label,
    std::span<const audio::AacPacket> packets) {
  return track_from_list(selection, segment_time_range(selection), id, label, packets);
}

std::vector<std::uint32_t> audio_priming(std::span<const ClipAudioTrack> tracks) {
  std::vector<std::uint32_t> out;
  out.reserve(tracks.size());
  for (const ClipAudioTrack& t : tracks) out.push_back(t.priming);
  return out;
}

void truncate_audio_samples(std::vector<AudioSample>& samples, std::uint64_t target) {
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Cannot wrap: a sample is added to `used` only if it fits, so `used` stays at or below
    // `target`. With durations of 1024 each and a target of 2500, the third sample finds 452 left
    // and is shortened to that.
    const std::uint64_t remaining = target - used;
    if (samples[i].duration > remaining) {
      // With nothing left the sample is removed too, since shortening it would leave a duration of
      // 0.
      if (remaining == 0) {
        samples.resize(i);
      } else {
        samples[i].duration = static_cast<std::uint32_t>(remaining);
        samples.resize(i + 1);
      }
      return;
    }
    used += samples[i].duration;
  }
}

std::vector<ClipAudioTrack> prepare_mux_audio_tracks(const ClipSelection& selection) {
  const std::optional<TimeRange> window = segment_time_range(selection);
  std::vector<ClipAudioTrack> tracks;

  // A non-empty mixed list takes the place of the segments' own chunks, even when none of its
  // packets carries bytes.
  if (!selection.mixed_audio.empty()) {
    if (auto t =
            track_from_list(selection, window, "mixed", "Mixed audio", selection.mixed_audio)) {
      tracks.push_back(std::move(*t));
    }
  } else {
    std::vector<const audio::AacPacket*> kept;
    for (const auto& segment : selection.segments) {
      for (const auto& p : segment.audio_chunks) {
        if (carries_bytes(p) && overlaps(p, window)) kept.push_back(&p);
      }
    }
    if (!kept.empty()) {
      tracks.push_back(make_track(selection, window, "mixed", "Mixed audio", kept, true));
    }
  }

  for (const auto& source : selection.audio_tracks) {
    if (auto t = track_from_list(selection, window, source.source_id, source.track_label,
                                 source.packets)) {
      tracks.push_back(std::move(*t));
    }
  }

  // Source ids already handled. Tracks follow the order in which ids first appear, and the label
  // comes from that first group.
  std::set<std::string> seen;
  for (const auto& segment : selection.segments) {
    for (const auto& group : segment.audio_groups) {
      if (!seen.insert(group.source_id).second) continue;
      std::vector<const audio::AacPacket*> kept;
      // Gathers this source's packets across all segments, so a source split over many segments
      // still becomes one track.
      for (const auto& other : selection.segments) {
        for (const auto& entry : other.audio_groups) {
          if (entry.source_id != group.source_id) continue;
          for (const auto& p : entry.chunks) {
            if (carries_bytes(p) && overlaps(p, window)) kept.push_back(&p);
          }
        }
      }
      if (!kept.empty()) {
        tracks.push_back(
            make_track(selection, window, group.source_id, group.track_label, kept, true));
      }
    }
  }
  return tracks;
}

}  // namespace torvex::adapters::recording::muxer
