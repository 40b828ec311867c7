// The tools end to end on ffmpeg-made files: the clip mux with its edit list
// and diagnostics, the trim and the join, checked with ffprobe.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/elementary_mux.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/mp4_concat.h"
#include "app/src/adapters/recording/muxer/mp4_probe.h"
#include "app/src/adapters/recording/muxer/mp4_trim.h"
#include "app/src/adapters/recording/muxer/source_tracks.h"
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::memory_segment;
using test::TempHome;
using Strings = std::vector<std::string>;

constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kFrame30 = 333333;

double format_duration(const std::filesystem::path& path) {
  const auto r = test::run_command("ffprobe -v error -show_entries format=duration -of csv=p=0 " +
                                   test::shell_quote(path.string()));
  return std::stod(r.output);
}

long counted_frames(const std::filesystem::path& path) {
  const auto r = test::run_command(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 " +
      test::shell_quote(path.string()));
  return std::stol(r.output);
}

bool some_pts_differs(const std::filesystem::path& path) {
  const auto pts = test::probe_packets(path, "v:0", "pts");
  const auto dts = test::probe_packets(path, "v:0", "dts");
  for (std::size_t i = 0; i < std::min(pts.size(), dts.size()); ++i) {
    if (pts[i] != dts[i]) return true;
  }
  return false;
}

std::vector<test::BoxNode> boxes_of(const Bytes& bytes) { return test::walk_boxes(bytes); }

std::uint64_t video_elst_media_time(const Bytes& bytes) {
  const auto top = test::walk_boxes(bytes);
  const auto* elst = test::find_box(top, "moov/trak/edts/elst");
  return elst ? test::be64(elst->payload(), 16) : ~0ull;
}

// B-frames, no edit list: the presentation starts at the decode start.
const std::filesystem::path& h264_without_edit() {
  return test::ffmpeg_mp4(
      "h264_noedit.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 "
      "-t 10 -pix_fmt yuv420p -c:a aac -c:v libx264 -preset veryfast -bf 2 -g 60 -keyint_min 60 "
      "-sc_threshold 0 -use_editlist 0 -f mp4");
}

// 4 s with B-frames as ffmpeg writes it: a version-0 edit list hides the
// B-frame delay and the audio priming.
const std::filesystem::path& h264_edit_v0() {
  return test::ffmpeg_mp4(
      "edit_v0.mp4",
      "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i "
      "anoisesrc=sample_rate=48000:amplitude=0.3:seed=7 "
      "-t 4 -pix_fmt yuv420p -c:a aac -c:v libx264 -preset ultrafast -bf 2 -g 30 -keyint_min 30 "
      "-sc_threshold 0 -f mp4");
}

class ToolsTest : public ::testing::Test {
 protected:
  std::filesystem::path out(std::string_view name) const { return home_.path(name); }

  // A 3 s selection of 1 s segments whose window starts 0.5 s after the
  // decode start and lasts 2 s.
  ClipSelection windowed(bool hevc) const {
    const auto stream = hevc ? test::x265_stream(90, 30, "") : test::x264_stream(90, 30);
    const auto parts = test::split_at_keyframes(stream, hevc);
    ClipSelection sel;
    std::int64_t t = 0;
    for (const Bytes& part : parts) {
      const std::size_t frames = hevc ? 30 : 30;
      std::vector<std::int64_t> stamps;
      for (std::size_t i = 0; i < frames; ++i, t += kFrame30) stamps.push_back(t);
      sel.segments.push_back(
          memory_segment(part, hevc ? kHevcElementaryStream : kH264ElementaryStream, stamps));
    }
    sel.clip_start = 0;
    sel.window_start = kSecond / 2;
    sel.window_end = kSecond / 2 + 2 * kSecond;
    sel.output_seconds = 2;
    sel.mixed_audio = test::aac_packets(test::aac_frames(140));
    return sel;
  }

  TempHome home_{true};
};

TEST_F(ToolsTest, ClipMuxStartsAtTheWindowAndLogsItsFacts) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "HEVC" : "H.264");
    const auto clip = out(hevc ? "hevc.mp4" : "h264.mp4");
    log::Capture capture;
    auto size = mux_elementary_segments(windowed(hevc), clip);
    ASSERT_TRUE(size) << size.error().display();
    const Bytes bytes = test::read_file(clip);
    EXPECT_EQ(test::top_level_types(clip), (Strings{"ftyp", "moov", "mdat"}));
    EXPECT_EQ(video_elst_media_time(bytes), 45000u);
    const auto top = boxes_of(bytes);
    EXPECT_EQ(test::be64(test::find_box(top, "moov/trak/edts/elst")->payload(), 8), 2000u);
    EXPECT_NEAR(format_duration(clip), 2.0, 1.0 / 30);
    auto summary = probe_mp4_video_track(clip);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_LE(std::labs(static_cast<long>(summary->sample_count) - counted_frames(clip)), 1);
    EXPECT_EQ(summary->fps, 30u);
    if (hevc) {
      const auto colr = test::find_all(top, "colr");
      ASSERT_EQ(colr.size(), 1u);
      EXPECT_EQ(test::hex_of(colr[0]->bytes), "00000013636f6c726e636c780001000d000100");
      EXPECT_NE(test::find_box(top, "moov/trak/mdia/minf/stbl/stsd/hvc1/colr"), nullptr);
    }

    Strings messages, fields;
    for (const auto& e : capture.events()) {
      if (e.target != kLogTarget) continue;
      messages.push_back(e.message);
      if (e.message == "saved MP4 diagnostics") {
        for (const auto& f : e.fields) fields.push_back(f.name + "=" + f.value);
      }
    }
    auto at = std::find(messages.begin(), messages.end(), "saved MP4 diagnostics");
    ASSERT_NE(at, messages.end());
    if (hevc) {
      ASSERT_NE(at + 1, messages.end());
      EXPECT_EQ(at[1].rfind("valid HEVC MP4 uses hvc1+hvcC", 0), 0u);
    }
    ASSERT_EQ(fields.size(), 13u);
    EXPECT_EQ(fields[1], "source=elementary mux");
    EXPECT_EQ(fields[2], hevc ? "codec_tag=hvc1" : "codec_tag=avc1");
    EXPECT_EQ(fields[3], "moov_first=true");
    EXPECT_EQ(fields[8], "sample_count=90");
    EXPECT_EQ(fields[9], "first_sync_sample=1");
  }
}

TEST_F(ToolsTest, TrimStartsOnASyncSampleAndKeepsCompositionOffsets) {
  // The output decodes from the key frame at 2.0 s; the lead-in up to 3.2 s
  // is hidden by an edit list.
  const auto& h264 = h264_without_edit();
  const std::string before = test::sha256_of_file(h264);
  auto trimmed = trim_mp4(h264, out("trim.mp4"), 3.2, 7.0);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  EXPECT_EQ(trimmed->codec, "H.264");
  EXPECT_NEAR(trimmed->actual_start_seconds, 3.2, 1e-9);
  EXPECT_EQ(trimmed->duration_seconds, 4u);
  EXPECT_EQ(trimmed->size_bytes, std::filesystem::file_size(out("trim.mp4")));
  EXPECT_EQ(std::tuple(trimmed->width, trimmed->height, trimmed->fps), std::tuple(320u, 240u, 30u));
  EXPECT_EQ(test::probe_packets(out("trim.mp4"), "v:0", "flags").at(0).at(0), 'K');
  EXPECT_NEAR(format_duration(out("trim.mp4")), 3.8, 1.0 / 30);
  EXPECT_EQ(counted_frames(out("trim.mp4")), 114);
  EXPECT_TRUE(some_pts_differs(out("trim.mp4")));
  EXPECT_EQ(test::decode_errors(out("trim.mp4")), "");
  EXPECT_EQ(test::top_level_types(out("trim.mp4")), (Strings{"ftyp", "moov", "mdat"}));
  EXPECT_EQ(test::sha256_of_file(h264), before);

  // HEVC with B-frames: the offsets survive the rewrite. Its "hvc1" entries
  // are shown to the reader as "hev1" in memory only.
  const std::string hevc_before = test::sha256_of_file(test::hevc_bframes_mp4());
  auto hevc = trim_mp4(test::hevc_bframes_mp4(), out("trim_hevc.mp4"), 3.2, 7.0);
  ASSERT_TRUE(hevc) << hevc.error().display();
  EXPECT_EQ(hevc->codec, "HEVC");
  EXPECT_TRUE(some_pts_differs(out("trim_hevc.mp4")));
  const Bytes hevc_bytes = test::read_file(out("trim_hevc.mp4"));
  EXPECT_EQ(test::find_all(boxes_of(hevc_bytes), "ctts").size(), 1u);
  EXPECT_EQ(test::decode_errors(out("trim_hevc.mp4")), "");
  EXPECT_EQ(test::sha256_of_file(test::hevc_bframes_mp4()), hevc_before);
}

// Presented frame times of a stream, in presentation order.
std::vector<double> shown_times(const std::filesystem::path& path, std::string_view stream) {
  const auto r = test::run_command("ffprobe -v error -select_streams " + std::string(stream) +
                                   " -show_entries frame=pts_time -of csv=p=0 " +
                                   test::shell_quote(path.string()));
  std::vector<double> out;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = std::min(r.output.find('\n', at), r.output.size());
    if (end > at) out.push_back(std::stod(r.output.substr(at, end - at)));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct AudioPacket {
  double time;  // presentation, edit list applied
  std::string hash;
};

std::vector<AudioPacket> audio_packets(const std::filesystem::path& path, int track) {
  const auto r = test::run_command(
      fmt::format("ffprobe -v error -select_streams a:{} -show_data_hash md5 -show_entries "
                  "packet=pts_time,data_hash -of flat {}",
                  track, test::shell_quote(path.string())));
  std::vector<AudioPacket> out;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find("=\"");
    if (eq == std::string::npos || line.size() < eq + 3) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 2, line.size() - eq - 3);
    if (key.ends_with(".pts_time")) {
      out.push_back({std::stod(value), {}});
    } else if (key.ends_with(".data_hash") && !out.empty()) {
      out.back().hash = value;
    }
  }
  return out;
}

struct ShownFrame {
  double time;
  bool key;
};

// Presented video frames of a file in presentation order, with their key flags.
std::vector<ShownFrame> shown_frames(const std::filesystem::path& path) {
  const auto r = test::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time,key_frame -of csv=p=0 " +
      test::shell_quote(path.string()));
  std::vector<ShownFrame> out;
  std::size_t at = 0;
  while (at < r.output.size()) {
    const std::size_t end = std::min(r.output.find('\n', at), r.output.size());
    const std::string line = r.output.substr(at, end - at);
    // Decoder complaints of a file cut short come on the same stream.
    if (line.size() > 2 && (line[0] == '0' || line[0] == '1') && line[1] == ',' &&
        std::isdigit(static_cast<unsigned char>(line[2]))) {
      out.push_back({std::stod(line.substr(2)), line[0] == '1'});
    }
    at = end + 1;
  }
  std::sort(out.begin(), out.end(),
            [](const ShownFrame& a, const ShownFrame& b) { return a.time < b.time; });
  return out;
}

// Joins MP4 files on disk as one clip's segments.
MuxResult<std::uint64_t> join_files(const std::vector<std::filesystem::path>& parts,
                                    const std::filesystem::path& output) {
  ClipSelection sel;
  for (const auto& part : parts) {
    RingSegment seg = memory_segment({}, kMp4Container, {});
    seg.memory.reset();
    seg.path = part;
    sel.segments.push_back(seg);
  }
  sel.output_seconds = 10;
  return concat_mp4_segments(sel, output);
}

// The corpus of other writers' files. Each trims a middle window and joins it
// with the cut that follows it.
struct WriterFile {
  const char* name;
  friend void PrintTo(const WriterFile& f, std::ostream* os) { *os << f.name; }
  // Makes the file (ffmpeg output, or bytes derived from one) in `dir`.
  std::filesystem::path (*make)(const std::filesystem::path& dir);
  double start = 1.2, end = 2.7, rest_end = 4.0;
  bool whole = true;  // false: cut short, which the probe refuses
  int sample_rates[2] = {48000, 0};
  // Where frame durations vary, the last frame's length is each writer's guess.
  double duration_slack = 1e-3;
};

std::filesystem::path derived(const std::filesystem::path& dir, std::string_view name,
                              const std::filesystem::path& from,
                              const std::function<void(Bytes&)>& change) {
  Bytes bytes = test::read_file(from);
  change(bytes);
  const auto path = dir / name;
  test::write_file(path, bytes);
  return path;
}

// Noise: every audio packet differs, so packets can be matched by their bytes.
constexpr const char* kTone = "-f lavfi -i anoisesrc=sample_rate=48000:amplitude=0.3:seed=7";
constexpr const char* kOutput = "-t 4 -pix_fmt yuv420p -c:a aac";

const std::filesystem::path& open_gop_hevc(std::string_view tag) {
  return test::ffmpeg_mp4(
      fmt::format("open_gop_{}.mp4", tag),
      fmt::format("-f lavfi -i testsrc2=size=322x242:rate=30 {} {} -c:v libx265 -preset ultrafast "
                  "-x265-params log-level=error:keyint=30:min-keyint=30:scenecut=0:bframes=3:"
                  "open-gop=1 -tag:v {} -f mp4",
                  kTone, kOutput, tag));
}

const std::filesystem::path& faststart_copy() {
  return test::ffmpeg_mp4(
      "edit_v0_faststart.mp4",
      "-i " + test::shell_quote(h264_edit_v0().string()) + " -c copy -movflags +faststart -f mp4");
}

const WriterFile kWriterFiles[] = {
    {"h264_bframes_moov_last", [](const auto&) { return h264_edit_v0(); }},
    {"h264_seeked_copy",
     [](const auto&) {
       return test::ffmpeg_mp4(
           "edit_v0_seeked.mp4",
           "-ss 0.5 -i " + test::shell_quote(h264_edit_v0().string()) + " -c copy -f mp4");
     },
     1.2, 2.7, 3.5},
    {"h264_moov_first", [](const auto&) { return faststart_copy(); }},
    {"h264_baseline_odd_size",
     [](const auto&) {
       return test::ffmpeg_mp4(
           "baseline.mp4",
           fmt::format("-f lavfi -i testsrc2=size=318x178:rate=30 {} {} -c:v libx264 -preset "
                       "ultrafast -profile:v baseline -g 30 -keyint_min 30 -sc_threshold 0 -f mp4",
                       kTone, kOutput));
     }},
    {"hevc_hvc1_open_gop", [](const auto&) { return open_gop_hevc("hvc1"); }},
    {"hevc_hev1_open_gop", [](const auto&) { return open_gop_hevc("hev1"); }},
    // Frames at 30 fps for 2 s, then every other one: two frame durations.
    {"h264_variable_rate",
     [](const auto&) {
       return test::ffmpeg_mp4(
           "vfr.mp4",
           fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 {} {} -vf "
                       "\"select='lt(n\\,60)+not(mod(n\\,2))'\" -fps_mode passthrough -c:v libx264 "
                       "-preset ultrafast -bf 2 -g 30 -keyint_min 30 -sc_threshold 0 -f mp4",
                       kTone, kOutput));
     },
     1.2,
     2.7,
     4.0,
     true,
     {48000, 0},
     1.0 / 15 + 1e-3},
    // The same without its first frame: the video starts after an empty edit.
    {"h264_variable_rate_late_start",
     [](const auto&) {
       return test::ffmpeg_mp4(
           "vfr_late.mp4",
           fmt::format("-f lavfi -i testsrc2=size=320x240:rate=30 {} {} -vf "
                       "\"select='gte(n\\,1)*(lt(n\\,60)+not(mod(n\\,2)))'\" -fps_mode "
                       "passthrough -c:v libx264 -preset ultrafast -bf 2 -g 30 -keyint_min 30 "
                       "-sc_threshold 0 -video_track_timescale 30 -f mp4",
                       kTone, kOutput));
     },
     1.0,
     2.7,
     3.9,
     true,
     {48000, 0},
     1.0 / 15 + 1e-3},
    {"h264_two_aac_tracks",
     [](const auto&) {
       return test::ffmpeg_mp4(
           "two_aac.mp4",
           fmt::format(
               "-f lavfi -i testsrc2=size=320x240:rate=30 {} -f lavfi -i "
               "anoisesrc=sample_rate=44100:amplitude=0.3:seed=11 -map 0 -map 1 -map 2 {} -c:v "
               "libx264 -preset ultrafast -bf 2 -g 30 -keyint_min 30 -sc_threshold 0 "
               "-f mp4",
               kTone, kOutput));
     },
     1.2,
     2.7,
     4.0,
     true,
     {48000, 44100}},
    {"h264_bytes_appended",
     [](const auto& dir) {
       return derived(dir, "appended.mp4", h264_edit_v0(),
                      [](Bytes& b) { b.insert(b.end(), 100, 0xAB); });
     }},
    // Text whose first bytes read as a header running past the end.
    {"h264_text_appended",
     [](const auto& dir) {
       return derived(dir, "text_appended.mp4", h264_edit_v0(), [](Bytes& b) {
         for (char ch : std::string_view("written by some tool\n")) {
           b.push_back(static_cast<std::uint8_t>(ch));
         }
       });
     }},
    // Cut inside mdat: the trims stay in the part that is whole.
    {"h264_moov_first_cut_short",
     [](const auto& dir) {
       return derived(dir, "cut_short.mp4", faststart_copy(),
                      [](Bytes& b) { b.resize(b.size() * 2 / 3); });
     },
     0.4, 1.2, 2.0, false},
};

class WriterFileTest : public ToolsTest, public ::testing::WithParamInterface<WriterFile> {};

// Frames of `frames` presented in [from, to).
std::vector<double> presented_between(const std::vector<ShownFrame>& frames, double from,
                                      double to) {
  std::vector<double> out;
  for (const auto& f : frames) {
    if (f.time >= from - 1e-6 && f.time < to - 1e-6) out.push_back(f.time);
  }
  return out;
}

// The probe agrees with ffprobe; a middle window trims to exactly the frames
// the source presents there, decodes cleanly and keeps its audio in step; two
// adjacent cuts join to each frame they show once, from the first cut's start.
TEST_P(WriterFileTest, ProbedTrimmedAndJoinedOnTheirTimeline) {
  const WriterFile& c = GetParam();
  const auto source = c.make(home_.path(""));
  const auto frames = shown_frames(source);
  ASSERT_FALSE(frames.empty());

  auto probe = probe_mp4_video_track(source);
  if (c.whole) {
    ASSERT_TRUE(probe) << probe.error().display();
    const auto streams = test::probe_streams(source);
    ASSERT_FALSE(streams.empty());
    // The stream's duration runs from its start, after any empty edit.
    EXPECT_NEAR(probe->duration_seconds,
                std::stod(streams[0].at("start_time")) + std::stod(streams[0].at("duration")),
                c.duration_slack);
    EXPECT_EQ(probe->sample_count, frames.size());
  } else {
    ASSERT_FALSE(probe);
    EXPECT_TRUE(probe.error().display().starts_with("muxing unsupported for truncated MP4: "))
        << probe.error().display();
  }

  const auto cut = out("cut.mp4");
  auto trimmed = trim_mp4(source, cut, c.start, c.end);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  const auto window = presented_between(frames, c.start, c.end);
  ASSERT_FALSE(window.empty());
  EXPECT_NEAR(trimmed->actual_start_seconds, window.front(), 1e-3);
  EXPECT_EQ(test::decode_errors(cut), "");
  const auto shown = shown_frames(cut);
  ASSERT_EQ(shown.size(), window.size());
  for (std::size_t i = 0; i < shown.size(); ++i) {
    EXPECT_NEAR(shown[i].time + trimmed->actual_start_seconds, window[i], 1e-3) << "frame " << i;
  }
  for (int track = 0; track < 2 && c.sample_rates[track]; ++track) {
    const auto audio = shown_times(cut, fmt::format("a:{}", track));
    ASSERT_FALSE(audio.empty()) << "audio track " << track;
    EXPECT_NEAR(audio.front(), shown.front().time, 1024.0 / c.sample_rates[track])
        << "audio track " << track;
    // The sound keeps its place against the picture: a packet is heard as
    // much later in the source as the output starts later.
    const auto from = audio_packets(source, track), to = audio_packets(cut, track);
    ASSERT_GT(to.size(), 2u) << "audio track " << track;
    const AudioPacket& heard = to[2];
    const auto match = std::find_if(from.begin(), from.end(),
                                    [&](const AudioPacket& p) { return p.hash == heard.hash; });
    ASSERT_NE(match, from.end()) << "audio track " << track;
    EXPECT_NEAR(match->time - heard.time, trimmed->actual_start_seconds, 1e-3)
        << "audio track " << track;
  }

  const auto rest = out("rest.mp4");
  auto second = trim_mp4(source, rest, c.end, c.rest_end);
  ASSERT_TRUE(second) << second.error().display();
  const auto joined_path = out("joined.mp4");
  auto joined = join_files({cut, rest}, joined_path);
  ASSERT_TRUE(joined) << joined.error().display();
  EXPECT_EQ(test::decode_errors(joined_path), "");
  // The parts' edits hold: the join shows what the two cuts show.
  const auto expected = presented_between(frames, trimmed->actual_start_seconds, c.rest_end);
  const auto seen = shown_frames(joined_path);
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NEAR(seen[i].time - seen.front().time, expected[i] - expected.front(), 1e-3)
        << "frame " << i;
  }
}

// Halves cut at a key frame: the first keeps that key frame for the leading
// pictures it ends with (shown before it, decoded after), the second starts
// with it. The join holds every frame once and decodes clean.
TEST_F(ToolsTest, HalvesCutAtAKeyFrameJoinBackWhole) {
  struct Case {
    const char* name;
    const std::filesystem::path& (*source)();
  };
  const Case cases[] = {
      {"hevc hvc1 open gop", [] -> const std::filesystem::path& { return open_gop_hevc("hvc1"); }},
      {"hevc hev1 open gop", [] -> const std::filesystem::path& { return open_gop_hevc("hev1"); }},
      {"h264 b-frames", [] -> const std::filesystem::path& { return h264_edit_v0(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& source = c.source();
    const auto first = out("first.mp4"), second = out("second.mp4");
    ASSERT_TRUE(trim_mp4(source, first, 0.0, 2.0));
    ASSERT_TRUE(trim_mp4(source, second, 2.0, 4.0));
    const auto joined = out("joined.mp4");
    auto made = join_files({first, second}, joined);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(test::probe_packets(joined, "v:0", "size").size(), 120u);
    EXPECT_EQ(shown_frames(joined).size(), 120u);
    EXPECT_NEAR(format_duration(joined), 4.0, 1e-3);
    EXPECT_EQ(test::decode_errors(joined), "");
  }
}

INSTANTIATE_TEST_SUITE_P(OtherWriters, WriterFileTest, ::testing::ValuesIn(kWriterFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A moov-first file cut anywhere inside its media data keeps whole tables;
// the probe counts what the file still holds and refuses it. ffprobe's packet
// places say how many samples of each stream survive a cut.
TEST_F(ToolsTest, ProbeRefusesEveryCutInsideMediaData) {
  const auto& source = faststart_copy();
  const Bytes whole = test::read_file(source);
  struct Stream {
    const char* selector;
    std::string name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> packets;  // (offset, size)
  };
  std::vector<Stream> streams = {{"v:0", "video", {}}, {"a:0", "track 2", {}}};
  std::uint64_t data_start = whole.size();
  for (auto& stream : streams) {
    // ffprobe writes "size,pos" whatever order it is asked for.
    for (const auto& line : test::probe_packets(source, stream.selector, "pos,size")) {
      const auto comma = line.find(',');
      ASSERT_NE(comma, std::string::npos) << line;
      stream.packets.emplace_back(std::stoull(line.substr(comma + 1)),
                                  std::stoull(line.substr(0, comma)));
      data_start = std::min(data_start, stream.packets.back().first);
    }
    ASSERT_FALSE(stream.packets.empty()) << stream.selector;
  }
  const auto first = streams[0].packets.front();
  const std::uint64_t cuts[] = {data_start,
                                first.first + first.second - 1,
                                first.first + first.second,
                                whole.size() / 3,
                                whole.size() / 2,
                                whole.size() - 1};
  for (const std::uint64_t cut : cuts) {
    std::string expected;
    for (const auto& stream : streams) {
      const auto held = std::ranges::count_if(
          stream.packets, [&](const auto& p) { return p.first + p.second <= cut; });
      if (static_cast<std::size_t>(held) == stream.packets.size()) continue;
      expected = fmt::format(
          "muxing unsupported for truncated MP4: {} of {} {} samples lie inside "
          "the file",
          held, stream.packets.size(), stream.name);
      break;
    }
    ASSERT_FALSE(expected.empty()) << "cut at " << cut << " leaves every sample";
    const auto path = out("cut.mp4");
    test::write_file(path, std::span(whole).first(cut));
    auto probe = probe_mp4_video_track(path);
    ASSERT_FALSE(probe) << "cut at " << cut;
    EXPECT_EQ(probe.error().display(), expected) << "cut at " << cut;
  }
  // The whole file still probes.
  auto kept = probe_mp4_video_track(source);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->sample_count, streams[0].packets.size());
}

// Files read as far as they are whole, and refusals that say what is wrong.
TEST_F(ToolsTest, ProbeOfCutShortAndExtendedFiles) {
  const auto& plain = h264_edit_v0();
  const auto& moov_first = faststart_copy();
  const Bytes whole = test::read_file(plain);
  Bytes appended = whole;
  appended.insert(appended.end(), 100, 0xAB);
  // Text a tool wrote after the file: its first bytes read as a box header of
  // a letter type and a size past the end.
  Bytes text = whole;
  for (char ch : std::string_view("written by some tool\n"))
    text.push_back(static_cast<std::uint8_t>(ch));
  Bytes short_header = whole;  // a size below a header's
  const Bytes tail = {0, 0, 0, 3, 'f', 'r', 'e', 'e', 0, 0};
  short_header.insert(short_header.end(), tail.begin(), tail.end());
  Bytes first_cut = test::read_file(moov_first);
  first_cut.resize(first_cut.size() * 2 / 3);
  Bytes last_cut = whole;  // the movie box is at the end and lost
  last_cut.resize(whole.size() * 2 / 3);
  struct Case {
    const char* name;
    const Bytes* bytes;
    std::string result;  // "duration frames" or the error
  };
  const std::vector<Case> cases = {
      {"bytes appended", &appended, "4.000 120"},
      {"text appended", &text, "4.000 120"},
      {"malformed header appended", &short_header, "4.000 120"},
      {"moov last, cut in mdat", &last_cut, "muxing unsupported for truncated MP4: mdat box of"},
  };
  for (const auto& c : cases) {
    const auto path = out("probe_case.mp4");
    test::write_file(path, *c.bytes);
    auto probe = probe_mp4_video_track(path);
    const std::string got =
        probe ? fmt::format("{:.3f} {}", probe->duration_seconds, probe->sample_count)
              : probe.error().display();
    EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.name << ": " << got;
  }
  // A trim reads a file cut short as far as it is whole.
  const auto cut = out("cut_short.mp4");
  test::write_file(cut, first_cut);
  auto past = trim_mp4(cut, out("past.mp4"), 3.5, 3.9);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(),
            "muxing unsupported for truncated MP4: the trim range starts after the file's end");

  auto fragmented = probe_mp4_video_track(test::fragmented_mp4());
  ASSERT_FALSE(fragmented);
  EXPECT_EQ(fragmented.error().display(), "muxing unsupported for fragmented MP4 is not supported");
}

TEST_F(ToolsTest, TrimOfAnEditedClipKeepsThePrerollHidden) {
  const auto clip = out("clip.mp4");
  ASSERT_TRUE(mux_elementary_segments(windowed(false), clip));
  auto trimmed = trim_mp4(clip, out("again.mp4"), 0, 1.0);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  EXPECT_EQ(trimmed->actual_start_seconds, 0.0);
  EXPECT_EQ(video_elst_media_time(test::read_file(out("again.mp4"))), 45000u);
  EXPECT_NEAR(format_duration(out("again.mp4")), 1.0, 1.0 / 30);
}

TEST_F(ToolsTest, TrimOntoItsOwnSourceWritesTheSameBytes) {
  // The source is mapped for the trim, except where the output replaces it:
  // creating the output would take the mapped pages away mid-write.
  const auto& h264 = h264_without_edit();
  ASSERT_TRUE(trim_mp4(h264, out("elsewhere.mp4"), 3.2, 7.0));
  const auto in_place = out("in_place.mp4");
  std::filesystem::copy_file(h264, in_place);
  auto trimmed = trim_mp4(in_place, in_place, 3.2, 7.0);
  ASSERT_TRUE(trimmed) << trimmed.error().display();
  EXPECT_TRUE(test::read_file(in_place) == test::read_file(out("elsewhere.mp4")));
}

TEST_F(ToolsTest, TrimRefusals) {
  const auto& h264 = test::h264_bframes_mp4();
  struct Case {
    const char* name;
    std::filesystem::path source;
    double start, end;
    std::string error;
  };
  const std::string range = "muxing unsupported for trim range must have a finite end after start";
  const std::vector<Case> cases = {
      {"10-10", h264, 10, 10, range},
      {"NaN", h264, std::nan(""), 5, range},
      {"+inf", h264, 0, INFINITY, range},
      // The key frame is shown exactly at the start tick and the end falls
      // in the same tick.
      {"too short", h264_without_edit(), (31744 + 0.25) / 15360, (31744 + 0.75) / 15360,
       "muxing unsupported for trim range does not include any video samples"},
      {"fragmented", test::fragmented_mp4(), 0, 1,
       "muxing unsupported for fragmented MP4 trimming is not supported yet"},
      {"AAC only", test::aac_only_mp4(), 0, 1,
       "muxing unsupported for native trim currently supports H.264 and HEVC video tracks only"},
      {"missing", out("missing.mp4"), 0, 1, "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = trim_mp4(c.source, out("refused.mp4"), c.start, c.end);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.error) << c.name;
  }
}

TEST_F(ToolsTest, TrimFailuresOfTheFileSystem) {
  const auto& source = test::h264_bframes_mp4();
  // A folder where the moov-first rewrite wants its temporary file.
  std::filesystem::create_directories(faststart_temp_path(out("blocked.mp4")) / "x");
  log::Capture capture;
  auto blocked = trim_mp4(source, out("blocked.mp4"), 0, 3);
  ASSERT_TRUE(blocked) << blocked.error().display();
  EXPECT_EQ(capture.find("failed to apply MP4 faststart post-process to trimmed clip").size(), 1u);
  EXPECT_EQ(test::top_level_types(out("blocked.mp4")), (Strings{"ftyp", "mdat", "moov"}));

  // A full disk, as a file size limit in a child.
  const std::string before = test::sha256_of_file(source);
  for (bool hevc : {false, true}) {
    const auto& src = hevc ? test::hevc_bframes_mp4() : source;
    auto child = test::run_in_child([&]() -> std::string {
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit{200000, 200000};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto r = trim_mp4(src, out("full.mp4"), 0, 9);
      if (r) return "trim succeeded on a full disk";
      const std::string text = r.error().display();
      if (text.rfind("I/O error: ", 0) != 0 && text.rfind("MP4 writer error: ", 0) != 0) {
        return "unexpected error: " + text;
      }
      return "";
    });
    EXPECT_TRUE(child.exited && child.code == 0) << child.message;
  }
  EXPECT_EQ(test::sha256_of_file(source), before);
}

ClipSelection mp4_segments(bool first_on_disk, const TempHome& home) {
  ClipSelection sel;
  for (int i = 0; i < 3; ++i) {
    const auto& path = test::h264_segment_mp4(i);
    RingSegment seg = memory_segment(test::read_file(path), kMp4Container, {});
    if (i == 0 && first_on_disk) {
      seg.memory.reset();
      seg.path = home.path("segment_0.mp4");
      std::filesystem::copy_file(path, seg.path, std::filesystem::copy_options::overwrite_existing);
    }
    sel.segments.push_back(seg);
  }
  sel.output_seconds = 6;
  sel.mixed_audio = test::aac_packets(test::aac_frames(280));
  return sel;
}

std::uint64_t video_ticks(const std::filesystem::path& path) {
  auto reader = read_mp4_segment(test::read_file(path));
  EXPECT_TRUE(reader);
  auto samples = read_track_samples(*reader, 1);
  std::uint64_t sum = 0;
  for (const auto& s : *samples) sum += s.duration;
  return sum;
}

TEST_F(ToolsTest, JoinLaysSegmentsEndToEnd) {
  ClipSelection sel = mp4_segments(true, home_);
  // Mixed packets out of order and one without bytes.
  std::swap(sel.mixed_audio[3], sel.mixed_audio[4]);
  sel.mixed_audio[10].bytes.reset();
  sel.audio_tracks = {{"mic", "Microphone", {audio::AacPacket{}}}};  // all empty: no track
  auto size = concat_mp4_segments(sel, out("joined.mp4"));
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, std::filesystem::file_size(out("joined.mp4")));
  const auto dts = test::probe_packets(out("joined.mp4"), "v:0", "dts");
  ASSERT_EQ(dts.size(), 180u);
  for (std::size_t i = 0; i < dts.size(); ++i) ASSERT_EQ(dts[i], std::to_string(i * 3000)) << i;
  auto streams = test::probe_streams(out("joined.mp4"));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1]["nb_frames"], "279");
  EXPECT_EQ(test::decode_errors(out("joined.mp4")), "");

  sel.output_seconds = 4;
  ASSERT_TRUE(concat_mp4_segments(sel, out("four.mp4")));
  EXPECT_EQ(video_ticks(out("four.mp4")), 360000u);
}

TEST_F(ToolsTest, JoinDropsALeadingNonSyncRun) {
  ClipSelection sel = mp4_segments(false, home_);
  // The first segment's sync table names sample 3 instead of 1.
  auto first = std::make_shared<Bytes>(*sel.segments[0].memory);
  for (std::size_t i = 0; i + 16 <= first->size(); ++i) {
    if (std::string_view(reinterpret_cast<const char*>(first->data() + i), 4) == "stss") {
      ASSERT_EQ(test::be32(*first, i + 8), 1u);
      (*first)[i + 15] = 3;
      break;
    }
  }
  sel.segments[0].memory = first;
  log::Capture capture;
  ASSERT_TRUE(concat_mp4_segments(sel, out("lead.mp4")));
  const char* message =
      "dropped leading non-sync MP4 video samples so output starts on a decodable frame";
  EXPECT_EQ(capture.field(message, "dropped_samples"), "2");
  EXPECT_EQ(capture.field(message, "dropped_duration_units"), "6000");
  EXPECT_EQ(capture.field("saved MP4 diagnostics", "leading_duration_dropped_units"), "6000");
  // 6000 video ticks are 3200 audio ticks: the packets starting at 0, 1024,
  // 2048 and 3072 go.
  auto streams = test::probe_streams(out("lead.mp4"));
  EXPECT_EQ(streams.at(1)["nb_frames"], "276");
}

TEST_F(ToolsTest, JoinRefusalsAndAudioTables) {
  ClipSelection sel = mp4_segments(false, home_);
  sel.segments[1].codec.container_label = std::string(kH264ElementaryStream);
  EXPECT_EQ(concat_mp4_segments(sel, out("x.mp4")).error().display(),
            "muxing unsupported for expected MP4-container segment, found H.264 elementary stream");
  EXPECT_EQ(concat_mp4_segments({}, out("x.mp4")).error().display(),
            "muxing unsupported for no MP4 segments to mux with mixed audio");
  ClipSelection fragmented;
  fragmented.segments = {
      memory_segment(test::read_file(test::fragmented_mp4()), kMp4Container, {})};
  EXPECT_EQ(concat_mp4_segments(fragmented, out("x.mp4")).error().display(),
            "muxing unsupported for fragmented MP4 segments are not supported");

  struct Case {
    std::uint32_t rate;
    std::uint8_t index;
  };
  for (auto c : {Case{48000, 3}, Case{7350, 12}, Case{50000, 3}, Case{44100, 4}}) {
    audio::AacPacket p;
    p.bytes = std::make_shared<Bytes>(Bytes{1, 2, 3});
    p.sample_rate = c.rate;
    p.channel_count = 2;
    p.duration = kSecond / 10;
    auto track = build_concat_audio_track(std::vector{p});
    ASSERT_TRUE(track);
    EXPECT_EQ(track->freq_index, c.index) << c.rate;
    EXPECT_EQ(track->samples.at(0).duration, c.rate / 10) << c.rate;
  }
  EXPECT_FALSE(build_concat_audio_track(std::vector{audio::AacPacket{}}));
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
