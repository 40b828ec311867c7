/*
 * Turns the ring segments selected for a clip into files in the clips folder, and checks or
 * removes such files later. Segments are joined into one MP4 where their containers allow it, a
 * lone segment is copied, and the rest become a folder with numbered copies and a JSON manifest.
 * Every form is first written under an unfinished name and renamed when whole. That shared naming
 * is what lets the sweep of leftovers tell abandoned work from saved clips, so the writer and the
 * sweep must change together.
 */
#include "app/src/adapters/recording/wgc_direct/clip_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "app/src/adapters/recording/muxer/elementary_mux.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/mp4_concat.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/segment_codec_info.h"
#include "app/src/adapters/recording/wgc_direct/segment_ring.h"
#include "core/src/base/saturating.h"
#include "core/src/json/codec.h"
#include "core/src/json/utf8.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"
#include "platform/fs/fs.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClipFilesTarget = "torvex_desktop_lib::adapters::recording::wgc_direct";

std::unexpected<RecordingError> failure(std::string text) {
  return std::unexpected(RecordingError::adapter(std::move(text)));
}

std::unexpected<RecordingError> io_failure(int errno_value) {
  return failure(io_error_text(errno_value));
}

std::unexpected<RecordingError> mux_failure(const muxer::Mp4MuxError& error) {
  return failure(error.display());
}

// True for an empty selection too, so write_clip_bundle sends one without segments to the
// elementary mux.
bool all_labelled(const ClipSelection& selection, std::string_view label) {
  return std::ranges::all_of(
      selection.segments, [&](const RingSegment& s) { return s.codec.container_label == label; });
}

// Creates or truncates `path` with `bytes`; a partial file stays on failure.
std::expected<void, int> write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(errno);
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop advances by what was taken and retries
    // when a signal interrupted it.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its error counts as a failed save.
  if (::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<std::uint64_t, int> size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(ec.value());
  return size;
}

// The segment's whole seconds: the span of its frame times rounded, at least
// 1 (frame times jitter around whole seconds); a segment without them counts
// as the session's segment length.
std::uint32_t segment_whole_seconds(const RingSegment& segment, std::uint32_t untimed) {
  const auto span = segment_time_span(segment);
  // Also lifts a configured length of 0 to 1, so the manifest never shows a segment lasting 0
  // seconds.
  if (!span) return std::max(untimed, 1u);
  // Adding half a second before the truncating division rounds to nearest: 1.96 s becomes 2, while
  // 0.3 s becomes 0 and is clamped to 1.
  const std::int64_t seconds = (span->end - span->start + kTicksPerSecond / 2) / kTicksPerSecond;
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(seconds, 1, std::numeric_limits<std::uint32_t>::max()));
}

// Takes the mux result as it is, so a failure passes straight through. The paths still name the
// unfinished file until finish_single_file replaces them.
RecordingResult<ClipArtifact> single_mp4(const fs::path& file,
                                         RecordingResult<std::uint64_t> size) {
  if (!size) return std::unexpected(size.error());
  return ClipArtifact{
      file, {file}, std::string(kMp4Container), *size, records::ClipArtifactKind::SingleFile};
}

RecordingResult<std::uint64_t> muxed(muxer::MuxResult<std::uint64_t> result) {
  if (!result) return mux_failure(result.error());
  return *result;
}

// Filled under the folder's unfinished name, the manifest naming the paths
// the copies will have once the folder is renamed.
RecordingResult<ClipArtifact> fill_segment_bundle(const ClipBundleInput& input,
                                                  const ClipSelection& selection,
                                                  const fs::path& unfinished,
                                                  const fs::path& folder) {
  if (auto made = platform::fs::create_folders(unfinished); !made) {
    return failure(io_error_text(made.error().code));
  }
  std::vector<fs::path> copies;
  copies.reserve(selection.segments.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < selection.segments.size(); ++i) {
    const RingSegment& segment = selection.segments[i];
    const auto name = bundle_segment_name(i, copy_extension(segment.codec.container_label));
    auto size = persist_segment_with_faststart(segment, unfinished / name);
    // Returning early leaves the copies made so far in place; write_segment_bundle removes the
    // whole unfinished folder.
    if (!size) return std::unexpected(size.error());
    // Saturates, so an overflowing total stays at the maximum instead of wrapping to a small size.
    total = base::sat_add(total, *size);
    copies.push_back(folder / name);
  }
  auto text = bundle_manifest_text(input, selection, copies);
  if (!text) return failure(std::move(text.error()));
  // Through a temporary file: a torn manifest would misdescribe the bundle.
  if (auto written = platform::fs::replace_file_contents(unfinished / kBundleManifestName, *text);
      !written) {
    return failure(written.error().message);
  }
  auto manifest_size = size_of(unfinished / kBundleManifestName);
  if (!manifest_size) return io_failure(manifest_size.error());
  // The artifact's main path is the manifest, not the folder, and discard_clip_artifact relies on
  // that to find the folder. The size covers the manifest plus all copies.
  return ClipArtifact{folder / kBundleManifestName, std::move(copies),
                      std::string(kBundleContainerLabel), base::sat_add(*manifest_size, total),
                      records::ClipArtifactKind::SegmentBundle};
}

// As a single file: nothing partial ever carries the clip's folder name.
RecordingResult<ClipArtifact> write_segment_bundle(const ClipBundleInput& input,
                                                   const ClipSelection& selection) {
  const fs::path folder = input.clips_dir / input.clip_id;
  const fs::path unfinished = unfinished_clip_path(input.clips_dir, input.clip_id, "bundle");
  auto written = fill_segment_bundle(input, selection, unfinished, folder);
  if (written) {
    // The final name appears only with this rename, when the copies and the manifest are complete.
    // A failed rename becomes a failed save, so the cleanup below runs for it as well.
    if (auto moved = platform::fs::replace_file(unfinished, folder); !moved) {
      written = failure(moved.error().message);
    }
  }
  if (!written) {
    std::error_code ignored;
    fs::remove_all(unfinished, ignored);
  }
  return written;
}

}  // namespace

// Any label other than the three raw streams, not just the MP4 one, falls back to "mp4".
std::string_view copy_extension(std::string_view container_label) {
  if (container_label == kH264ElementaryStream) return "h264";
  if (container_label == kHevcElementaryStream) return "h265";
  if (container_label == kAv1ElementaryStream) return "av1";
  return "mp4";
}

std::string bundle_segment_name(std::size_t index, std::string_view extension) {
  // Padding to four digits keeps name order equal to index order up to 9999: index 7 with "h264"
  // gives "segment_0007.h264".
  return fmt::format("segment_{:04}.{}", index, extension);
}

std::uint32_t rounded_at_least_one(double value) {
  // Written to catch NaN too: a non-finite or tiny value must never reach
  // the integer conversion, whose result would be undefined.
  if (!(value >= 1.0)) return 1;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // Catches infinity as well. Below the limit llround cannot exceed the 32-bit maximum, so the
  // cast keeps the value: 59.94 becomes 60.
  if (!(value < kMax)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::llround(value));
}

std::expected<std::string, std::string> bundle_manifest_text(const ClipBundleInput& input,
                                                             const ClipSelection& selection,
                                                             std::span<const fs::path> copies) {
  // Keys are written in ascending byte order by hand, at every level.
  json::Writer w(json::Style::Indented);
  w.begin_object();
  w.key("duration_seconds");
  w.uint_value(selection.output_seconds);
  w.key("id");
  w.string_value(input.clip_id);
  w.key("segment_count");
  // Counts the copies, while the loop below stops at the shorter of the two lists. The caller must
  // pass one copy per segment, in the same order, for count and entries to agree.
  w.uint_value(copies.size());
  w.key("segments");
  w.begin_array();
  for (std::size_t i = 0; i < copies.size() && i < selection.segments.size(); ++i) {
    const RingSegment& segment = selection.segments[i];
    w.begin_object();
    w.key("codec");
    w.string_value(segment.codec.encoder_label);
    w.key("container");
    w.string_value(segment.codec.container_label);
    w.key("duration_seconds");
    w.uint_value(segment_whole_seconds(segment, input.untimed_segment_seconds));
    w.key("fps");
    w.uint_value(segment.fps);
    w.key("path");
    // The final path of the copy, which does not exist yet while the manifest is being written.
    json::Codec<fs::path>::write(w, copies[i]);
    w.key("resolution");
    w.begin_object();
    w.key("height");
    w.uint_value(segment.height);
    w.key("width");
    w.uint_value(segment.width);
    w.end_object();
    w.key("source_id");
    w.string_value(input.source_id);
    w.end_object();
  }
  w.end_array();
  w.key("title");
  w.string_value(input.title);
  w.key("version");
  w.uint_value(1);
  w.end_object();
  return w.take();
}

// Segments held in memory are written out, others are copied from their file. An existing
// destination is overwritten in both cases, and on failure a partial file may remain for the
// caller to remove.
RecordingResult<std::uint64_t> persist_segment_with_faststart(const RingSegment& segment,
                                                              const fs::path& destination) {
  if (segment.memory) {
    if (auto written = write_bytes(destination, *segment.memory); !written) {
      return io_failure(written.error());
    }
  } else {
    // Copied by the file system; the bytes never pass through memory here.
    std::error_code ec;
    fs::copy_file(segment.path, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return io_failure(ec.value());
  }
  // Raw streams have no moov box to move. A failed rewrite is only logged, because the layout
  // affects how soon playback can start, not whether the clip was saved.
  if (destination.extension() == ".mp4") {
    if (auto fast = muxer::apply_faststart(destination); !fast) {
      TORVEX_WARN(kClipFilesTarget,
                  "failed to apply MP4 faststart to segment; saved without moov-first layout",
                  log::debug("path", destination.string()),
                  log::display("error", fast.error().display()));
    }
  }
  // Measured after the rewrite, so the reported size is that of the file as it now stands.
  auto size = size_of(destination);
  if (!size) return io_failure(size.error());
  return *size;
}

fs::path unfinished_clip_path(const fs::path& clips_dir, std::string_view clip_id,
                              std::string_view extension) {
  // The extension comes without a dot, and can be a plain word such as "bundle" for a folder.
  // remove_unfinished_clips recognises exactly this order of id, infix and ending.
  return clips_dir / fmt::format("{}{}{}", clip_id, kUnfinishedClipInfix, extension);
}

// Returns how many leftovers were removed. A save in progress uses the same names as an abandoned
// one, so this must not run while a clip is being written.
std::size_t remove_unfinished_clips(const fs::path& clips_dir) {
  constexpr std::string_view kFaststartSuffix = ".mp4.faststart.tmp";
  std::size_t removed = 0;
  std::error_code ec;
  // A missing or unreadable folder ends the loop at once with a count of 0, and an error while
  // advancing ends the sweep early; neither is reported.
  for (auto it = fs::directory_iterator(clips_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string_view view(name);
    // The length of a UUID in text form, 32 hexadecimal digits and 4 hyphens. Requiring it keeps
    // files the user put in the folder from matching by chance.
    constexpr std::size_t kIdLength = 36;
    const bool clip_id =
        view.size() >= kIdLength && platform::fs::uuid_text(view.substr(0, kIdLength));
    // Something must follow the infix, as unfinished_clip_path puts an extension there.
    const bool unfinished =
        clip_id && view.size() > kIdLength + kUnfinishedClipInfix.size() &&
        view.substr(kIdLength, kUnfinishedClipInfix.size()) == kUnfinishedClipInfix;
    std::error_code type_ec;
    // Does not follow symbolic links, so a link is neither a regular file nor a directory here and
    // is left alone.
    const auto type = it->symlink_status(type_ec).type();
    std::error_code rm_ec;
    // The faststart suffix is enough without a clip id in front, unlike the unfinished names.
    if (type == fs::file_type::regular && (unfinished || view.ends_with(kFaststartSuffix))) {
      // A moov-first rewrite's copy: its source is whole beside it.
      if (fs::remove(it->path(), rm_ec)) ++removed;
    } else if (type == fs::file_type::directory && unfinished) {
      if (fs::remove_all(it->path(), rm_ec) > 0) ++removed;
    } else if (type == fs::file_type::directory && view.size() == kIdLength && clip_id) {
      // A bundle's manifest rewritten after a move.
      removed += platform::fs::remove_temporaries(it->path(), kBundleManifestName,
                                                  platform::fs::replace_temp_middle);
    }
  }
  return removed;
}

namespace {

// A single-file clip is written under its unfinished name and renamed once
// whole: a failed save removes it, a killed one is swept at the next start,
// so nothing partial ever carries a clip's name.
RecordingResult<ClipArtifact> finish_single_file(const fs::path& unfinished, const fs::path& final,
                                                 RecordingResult<ClipArtifact> written) {
  // The mux or copy has already run by now, as it is evaluated as an argument of this call. Its
  // partial output is removed and its own error is returned.
  if (!written) {
    platform::fs::remove_file_quietly(unfinished);
    return written;
  }
  if (auto moved = platform::fs::replace_file(unfinished, final); !moved) {
    platform::fs::remove_file_quietly(unfinished);
    return failure(moved.error().message);
  }
  // The size stays valid because a rename does not change the contents, but both paths still name
  // the unfinished file and must be replaced.
  written->local_path = final;
  written->segment_paths = {final};
  return written;
}

}  // namespace

RecordingResult<ClipArtifact> write_clip_bundle(const ClipBundleInput& input,
                                                const ClipSelection& selection) {
  const fs::path single = input.clips_dir / (input.clip_id + ".mp4");
  const fs::path single_unfinished = unfinished_clip_path(input.clips_dir, input.clip_id, "mp4");
  // The whole selection must share one codec. H.264 mixed with HEVC passes neither test and goes
  // on to the bundle, as do several AV1 streams.
  if (all_labelled(selection, kH264ElementaryStream) ||
      all_labelled(selection, kHevcElementaryStream)) {
    return finish_single_file(single_unfinished, single,
                              single_mp4(single_unfinished, muxed(muxer::mux_elementary_segments(
                                                                selection, single_unfinished))));
  }
  // MP4 segments are joined only when there is mixed audio to go with them. Without it a lone MP4
  // is copied below and several become a bundle.
  if (!selection.mixed_audio.empty() && all_labelled(selection, kMp4Container)) {
    return finish_single_file(single_unfinished, single,
                              single_mp4(single_unfinished, muxed(muxer::concat_mp4_segments(
                                                                selection, single_unfinished))));
  }
  // Reached by a lone AV1 stream or a lone MP4 without mixed audio, among others; the copy keeps
  // the container, so an AV1 stream is saved as ".av1".
  if (selection.segments.size() == 1) {
    const RingSegment& segment = selection.segments.front();
    const auto extension = copy_extension(segment.codec.container_label);
    const fs::path copy = input.clips_dir / fmt::format("{}.{}", input.clip_id, extension);
    const fs::path unfinished = unfinished_clip_path(input.clips_dir, input.clip_id, extension);
    auto size = persist_segment_with_faststart(segment, unfinished);
    RecordingResult<ClipArtifact> written =
        size ? RecordingResult<ClipArtifact>(ClipArtifact{unfinished,
                                                          {unfinished},
                                                          segment.codec.container_label,
                                                          *size,
                                                          records::ClipArtifactKind::SingleFile})
             : std::unexpected(size.error());
    return finish_single_file(unfinished, copy, std::move(written));
  }
  return write_segment_bundle(input, selection);
}

void discard_clip_artifact(const ClipArtifact& artifact) {
  // For a bundle the main path is the manifest, so its parent is the clip's own folder. The kind
  // must be right: for a single file the parent would be the clips folder with every other clip in
  // it.
  if (artifact.kind == records::ClipArtifactKind::SegmentBundle) {
    std::error_code ignored;
    fs::remove_all(artifact.local_path.parent_path(), ignored);
  } else {
    platform::fs::remove_file_quietly(artifact.local_path);
  }
}

RecordingResult<std::optional<PersistedClipSummary>> validate_persisted_clip(
    std::span<const fs::path> paths) {
  // An empty optional means not checked, which differs from a failure: one path that is not
  // exactly ".mp4" skips the check for all. An empty list passes this test and fails just below.
  const bool all_mp4 = std::ranges::all_of(paths, [](const fs::path& p) {
    const std::string ext = p.extension().native();
    return json::is_valid_utf8(ext) && ext == ".mp4";
  });
  if (!all_mp4) return std::optional<PersistedClipSummary>{};
  if (paths.empty()) return failure("persisted clip has no video artifacts");

  PersistedClipSummary summary;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto probe = muxer::probe_mp4_video_track(paths[i]);
    if (!probe) return mux_failure(probe.error());
    // The first file sets the dimensions that the others must match.
    if (i == 0) {
      summary.width = probe->width;
      summary.height = probe->height;
    } else if (probe->width != summary.width || probe->height != summary.height) {
      return failure("persisted clip segments have inconsistent video dimensions");
    }
    // Compared before adding, since the unsigned sum would wrap unnoticed.
    if (probe->sample_count > std::numeric_limits<std::uint64_t>::max() - summary.sample_count) {
      return failure("persisted clip sample count overflows");
    }
    summary.sample_count += probe->sample_count;
    summary.duration_seconds += probe->duration_seconds;
  }
  // The average over all files: 600 and 598 samples in 20 seconds give 59.9, stored as 60. A total
  // duration of 0 gives infinity or NaN, which rounded_at_least_one turns into the maximum or 1.
  summary.fps =
      rounded_at_least_one(static_cast<double>(summary.sample_count) / summary.duration_seconds);
  return summary;
}

}  // namespace torvex::adapters::recording::wgc_direct
