/*
 * Reads a finished MP4 back to check it, measure its frame timing or log what was written. Each of
 * the three path-based functions opens the file through read_moov, takes the first video track and
 * works from its sample tables. The probe is the strict one: it compares the tables with the
 * declared timing and with the bytes present, then derives length, sample count and frame rate
 * from the edit list if there is one. The cadence read only needs usable timing, and the
 * diagnostics turn their own errors into a warning.
 */
#include "app/src/adapters/recording/muxer/mp4_probe.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/box_limits.h"
#include "app/src/adapters/recording/muxer/box_scan.h"
#include "app/src/adapters/recording/muxer/byte_source.h"
#include "app/src/adapters/recording/muxer/moov_read.h"
#include "app/src/adapters/recording/muxer/mp4_reader.h"
#include "core/src/base/saturating.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

// The pointer refers into the reader's own track list, so the reader must outlive it; null means
// there is no video track.
const Mp4Track* video_track(const Mp4Reader& reader) {
  for (const Mp4Track& t : reader.tracks()) {
    if (t.is_video()) return &t;
  }
  return nullptr;
}

// Without avc data the size comes from the track header, a 16.16 fixed-point number: 0x07800000 >>
// 16 is 1920.
std::uint16_t track_width(const Mp4Track& t) {
  return t.avc ? t.avc->width : static_cast<std::uint16_t>(t.tkhd_width >> 16);
}
std::uint16_t track_height(const Mp4Track& t) {
  return t.avc ? t.avc->height : static_cast<std::uint16_t>(t.tkhd_height >> 16);
}

// The track's samples whose bytes the file holds; a sample the chunk tables
// do not place is not held.
MuxResult<std::uint32_t> samples_held(const Mp4Reader& reader, const Mp4Track& track) {
  std::uint32_t held = 0;
  Mp4SampleCursor cursor(track);
  for (std::uint32_t n = 0; n < track.sample_count; ++n) {
    auto sample = cursor.next();
    if (!sample) return std::unexpected(sample.error());
    // The outer result carries a cursor error and ends the count; an empty inner value is a sample
    // without a place, which merely goes uncounted.
    if (*sample && reader.holds(**sample)) ++held;
  }
  return held;
}

MuxResult<bool> moov_first(const std::filesystem::path& path) {
  auto file = FileSource::open(path);
  if (!file) return std::unexpected(Mp4MuxError::io(file.error()));
  auto length = file->length();
  if (!length) return std::unexpected(Mp4MuxError::io(length.error()));
  auto boxes = scan_top_level_boxes(*file, *length);
  if (!boxes) return std::unexpected(boxes.error());
  // Strictly the first two boxes: any other box between ftyp and moov makes this false. The size
  // test comes first because it guards both indexes.
  return boxes->size() >= 2 && (*boxes)[0].is("ftyp") && (*boxes)[1].is("moov");
}

// Collects and logs; an error stops before anything but the warning is logged.
MuxResult<void> diagnostics(const std::filesystem::path& path, std::string_view source,
                            std::uint64_t dropped_units, std::uint32_t dropped_samples) {
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(Mp4MuxError::io(ec));
  auto first = moov_first(path);
  if (!first) return std::unexpected(first.error());
  auto reader = read_moov(path);
  if (!reader) return std::unexpected(reader.error());
  const Mp4Track* video = video_track(*reader);
  if (video == nullptr) {
    TORVEX_DEBUG(kLogTarget, "saved MP4 diagnostics: no video track",
                 log::display("path", path.string()), log::display("source", source),
                 log::display("size_bytes", size), log::display("moov_first", *first),
                 log::display("leading_samples_dropped", dropped_samples));
    return {};
  }
  std::string codec_tag = "avc1";
  // The tag is taken from the file because the open reader hides the difference between the two
  // HEVC codes. A failed lookup falls back to "hvc1".
  if (!video->avc) codec_tag = hevc_sample_entry_tag(path).value_or("hvc1");
  const double timescale = std::max<std::uint32_t>(video->timescale, 1);
  // Cut down to whole microseconds: 100 ticks at timescale 30 become 3.333333.
  const double duration =
      std::floor(static_cast<double>(video->media_duration) / timescale * 1e6) / 1e6;
  const double fps = static_cast<double>(video->sample_count) / duration;

  // Both stay empty when no placed sync sample is found, and their fields are then left out of the
  // log.
  std::optional<std::uint32_t> first_sync;
  std::optional<double> first_sync_time;
  Mp4SampleCursor cursor(*video);
  for (std::uint64_t n = 0; n < video->sample_count; ++n) {
    // Taken before next(), which moves the cursor on to the following sample.
    const std::uint32_t number = cursor.number();
    auto sample = cursor.next();
    if (!sample) return std::unexpected(sample.error());
    if (!*sample) continue;
    // The sample is read as a player would: bytes outside the file fail here.
    if (auto bytes = reader->read_sample_bytes(**sample); !bytes) {
      return std::unexpected(bytes.error());
    }
    // Samples ahead of the first sync sample are read but not reported; the loop ends at the sync
    // sample, so the rest of the media is not read.
    if (!(*sample)->is_sync) continue;
    first_sync = number;
    first_sync_time = static_cast<double>((*sample)->decode_time) / timescale;
    break;
  }

  std::vector<log::Field> fields{log::display("path", path.string()),
                                 log::display("source", source),
                                 log::display("codec_tag", codec_tag),
                                 log::display("moov_first", *first),
                                 log::display("duration_seconds", duration),
                                 log::display("width", track_width(*video)),
                                 log::display("height", track_height(*video)),
                                 log::display("fps", fps),
                                 log::display("sample_count", video->sample_count)};
  if (first_sync) fields.push_back(log::display("first_sync_sample", *first_sync));
  if (first_sync_time) fields.push_back(log::display("first_sync_time_seconds", *first_sync_time));
  fields.push_back(log::display("leading_samples_dropped", dropped_samples));
  fields.push_back(log::display("leading_duration_dropped_units", dropped_units));
  // Emitted directly because the list of fields varies with what was found.
  log::emit(log::Level::Debug, kLogTarget, "saved MP4 diagnostics", std::move(fields));
  if (codec_tag == "hvc1") {
    TORVEX_DEBUG(kLogTarget,
                 "valid HEVC MP4 uses hvc1+hvcC; Discord/iOS embed rejection after this point is "
                 "a platform HEVC limitation, not a muxer failure",
                 log::display("path", path.string()));
  }
  return {};
}

}  // namespace

// Counts samples in the half-open range from media_time to media_time plus the window, all in
// track ticks. The edit's length arrives in seconds because edit lists use the movie timescale
// while stts and ctts use the track's. The result is at least 1, even for an empty window.
std::uint32_t count_samples_in_edit(double presentation_seconds, std::uint32_t timescale,
                                    std::span<const std::pair<std::uint32_t, std::uint32_t>> stts,
                                    std::uint64_t media_time,
                                    std::span<const std::pair<std::uint32_t, std::int32_t>> ctts) {
  const double w = std::round(presentation_seconds * static_cast<double>(timescale));
  std::uint64_t window = 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so such a window is capped
  // first. Negative values and NaN fail both tests and leave the window at 0.
  if (w >= 18446744073709551615.0) {
    window = std::numeric_limits<std::uint64_t>::max();
  } else if (w > 0) {
    window = static_cast<std::uint64_t>(w);
  }
  const std::uint64_t start = media_time;
  const std::uint64_t end = base::sat_add(media_time, window);
  std::uint64_t t = 0, total = 0;
  if (!ctts.empty()) {
    // B-frames: a sample is in the edit when it is shown there, whenever it
    // decodes.
    std::size_t run = 0;
    // Samples already taken from the current ctts run. stts and ctts split the same samples into
    // different runs, so each needs its own position; samples past the last ctts run get offset 0.
    std::uint32_t used = 0;
    for (auto [count, delta] : stts) {
      for (std::uint32_t i = 0; i < count; ++i, t = base::sat_add(t, std::uint64_t{delta})) {
        while (run < ctts.size() && used >= ctts[run].first) ++run, used = 0;
        const std::int64_t offset = run < ctts.size() ? ctts[run].second : 0;
        ++used;
        // Take three samples of 10 ticks with offsets 10, 20 and 0, media_time 10 and a window of
        // 20. They are shown at 10, 30 and 20, and the range ends before 30, so two count. A
        // negative time is ruled out before the unsigned comparison, where it would look huge.
        const std::int64_t shown = static_cast<std::int64_t>(t) + offset;
        if (shown >= 0 && static_cast<std::uint64_t>(shown) >= start &&
            static_cast<std::uint64_t>(shown) < end) {
          ++total;
        }
      }
    }
    if (total == 0) return 1;
    return static_cast<std::uint32_t>(std::min(total, kU32Max));
  }
  // Without composition offsets, samples are shown in decode order, so each run is handled by
  // arithmetic instead of sample by sample.
  for (auto [count, delta] : stts) {
    // Ends the whole count at 1, whatever earlier runs added, and keeps the division below from
    // dividing by zero.
    if (delta == 0) return 1;
    const std::uint64_t e =
        base::sat_add(t, base::sat_mul(std::uint64_t{count}, std::uint64_t{delta}));
    const std::uint64_t lo = std::max(t, start), hi = std::min(e, end);
    if (hi > lo) {
      // The overlap is rounded up to whole samples and capped at the run's count. For 100 samples
      // of 1000 ticks and the range 500 to 3000, the overlap of 2500 gives 2 + 1 = 3.
      const std::uint64_t span = (hi - lo) / delta + ((hi - lo) % delta != 0 ? 1 : 0);
      total = base::sat_add(total, std::min<std::uint64_t>(count, span));
    }
    t = e;
  }
  if (total == 0) return 1;
  return static_cast<std::uint32_t>(std::min(total, kU32Max));
}

MuxResult<Mp4VideoSummary> probe_mp4_video_track(const std::filesystem::path& path) {
  auto reader = read_moov(path);
  if (!reader) return std::unexpected(reader.error());
  // Refused before the tables are used, since a fragmented file keeps sample timing in its
  // fragments.
  if (reader->fragmented()) {
    return std::unexpected(Mp4MuxError::unsupported("fragmented MP4 is not supported"));
  }
  const Mp4Track* video = video_track(*reader);
  auto invalid = [](const char* text) {
    return std::unexpected(Mp4MuxError::invalid_metadata(text));
  };
  if (video == nullptr) {
    return std::unexpected(
        Mp4MuxError::unsupported("MP4 upload artifact contains no H.264/HEVC video track"));
  }
  const std::uint32_t width = track_width(*video), height = track_height(*video);
  if (width == 0 || height == 0) return invalid("video track has zero dimensions");
  // These checks also keep the later division by the timescale valid.
  if (video->media_duration == 0 || video->timescale == 0 || video->sample_count == 0) {
    return invalid("video track has missing or zero sample timing");
  }
  std::uint64_t count = 0, ticks = 0;
  std::uint32_t longest = 0, shortest = std::numeric_limits<std::uint32_t>::max();
  for (auto [n, d] : video->stts) {
    longest = std::max(longest, d);
    shortest = std::min(shortest, d);
    // Formed in 128 bits so it can be compared with the room left. Both limits are tested by
    // subtracting from the maximum, so the tests cannot wrap, and the sums below are exact.
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * d;
    if (count > std::numeric_limits<std::uint64_t>::max() - n ||
        product > std::numeric_limits<std::uint64_t>::max() - ticks) {
      return invalid("video sample timing overflows");
    }
    count += n;
    ticks += static_cast<std::uint64_t>(product);
  }
  // Where frame durations vary, other writers end the media up to one frame
  // after the sample table: the last frame's length is a guess.
  const bool variable = longest != shortest && video->media_duration > ticks;
  // One millisecond in track ticks, but at least 1: 90 at timescale 90000, and 1 at timescale 600,
  // where the division gives 0. With varying durations and media that outlasts the table, one
  // longest frame is allowed if that is more.
  const std::uint64_t tolerance =
      std::max<std::uint64_t>({video->timescale / 1000, variable ? std::uint64_t{longest} : 0, 1});
  const std::uint64_t gap =
      ticks > video->media_duration ? ticks - video->media_duration : video->media_duration - ticks;
  // The sample count must match exactly; only the total length has a tolerance.
  if (count != video->sample_count || gap > tolerance) {
    return invalid("video sample table does not match declared track timing");
  }
  // A file cut short inside its media data keeps whole tables: what they
  // count must be in the file, or a broken clip is stored as good.
  for (const Mp4Track& track : reader->tracks()) {
    // Every track is checked, not just the video, so missing audio bytes fail the probe too.
    auto held = samples_held(*reader, track);
    if (!held) return std::unexpected(held.error());
    // The video track is recognised by address for the message, which works because video points
    // into the same list.
    if (*held != track.sample_count) {
      return std::unexpected(Mp4MuxError::unsupported(fmt::format(
          "truncated MP4: {} of {} {} samples lie inside the file", *held, track.sample_count,
          &track == video ? "video" : fmt::format("track {}", track.track_id))));
    }
  }
  Mp4VideoSummary summary;
  summary.codec = video->avc ? "h264" : "hevc";
  summary.width = width;
  summary.height = height;
  // This opens the file again. An edit that is missing or cannot be read is not an error: the
  // track's full length and count are used instead.
  if (auto edit = read_presentation_edit(path)) {
    // A leading empty edit is part of the file's length, as players show it.
    summary.duration_seconds = edit->empty_seconds + edit->presentation_seconds;
    // The empty lead adds length but no samples, so it lowers the rate below: 1 s empty plus 9 s
    // holding 270 samples gives 27 fps.
    summary.sample_count = count_samples_in_edit(edit->presentation_seconds, video->timescale,
                                                 video->stts, edit->media_time, video->ctts);
  } else {
    summary.duration_seconds =
        static_cast<double>(video->media_duration) / static_cast<double>(video->timescale);
    summary.sample_count = video->sample_count;
  }
  const double rate = static_cast<double>(summary.sample_count) / summary.duration_seconds;
  // A zero duration makes the rate infinite and is caught here. The upper bound keeps the rounded
  // value within 32 bits for the cast.
  if (!std::isfinite(rate) || rate <= 0 || rate > 4294967295.0) {
    return invalid("video sample count and presentation duration produce an invalid frame rate");
  }
  // 29.97 becomes 30, and a rate such as 0.4, which rounds to 0, is raised to 1.
  summary.fps = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::round(rate)), 1);
  return summary;
}

MuxResult<Mp4FrameCadence> read_mp4_cadence(const std::filesystem::path& path) {
  auto reader = read_moov(path);
  if (!reader) return std::unexpected(reader.error());
  const Mp4Track* video = video_track(*reader);
  if (video == nullptr) {
    return std::unexpected(Mp4MuxError::unsupported("MP4 contains no H.264/HEVC video track"));
  }
  if (video->timescale == 0) {
    return std::unexpected(Mp4MuxError::invalid_metadata("video track timescale is zero"));
  }
  std::uint64_t count = 0, ticks = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;  // (delta, count)
  for (auto [n, d] : video->stts) {
    // The totals include zero-length samples; the median below leaves them out.
    count = base::sat_add(count, std::uint64_t{n});
    ticks = base::sat_add(ticks, base::sat_mul(std::uint64_t{n}, std::uint64_t{d}));
    if (n != 0 && d != 0) kept.emplace_back(d, n);
  }
  // Nonzero ticks mean at least one run was kept, so the search below finds a median.
  if (count == 0 || ticks == 0) {
    return std::unexpected(Mp4MuxError::invalid_metadata("video track has no sample timing"));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::uint64_t kept_count = 0;
  for (auto [d, n] : kept) kept_count += n;
  // Half rounded up, written so that no addition can overflow.
  const std::uint64_t half = kept_count / 2 + kept_count % 2;
  std::uint64_t running = 0;
  std::uint32_t median = 0;
  // Each run weighs as many samples as it holds. Three samples of 1000 and two of 2000 give a half
  // of 3, reached in the first run, so the median is 1000. With an even count the lower middle
  // value is taken.
  for (auto [d, n] : kept) {
    running += n;
    if (running >= half) {
      median = d;
      break;
    }
  }
  const double timescale = video->timescale;
  return Mp4FrameCadence{count, static_cast<double>(ticks) / timescale, median / timescale};
}

// Has no result to check: concat_mp4_segments calls it once the output is written, and failed
// diagnostics must not turn a saved clip into an error.
void saved_mp4_diagnostics(const std::filesystem::path& path, std::string_view source,
                           std::uint64_t leading_duration_dropped_units,
                           std::uint32_t leading_samples_dropped) {
  auto result = diagnostics(path, source, leading_duration_dropped_units, leading_samples_dropped);
  if (!result) {
    TORVEX_WARN(kLogTarget, "failed to collect saved MP4 diagnostics",
                log::display("path", path.string()),
                log::display("error", result.error().display()));
  }
}

}  // namespace torvex::adapters::recording::muxer
