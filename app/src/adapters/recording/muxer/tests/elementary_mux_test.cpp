/*
 * Generated H.264 and HEVC streams are muxed with AAC audio into real MP4 files, which are then
 * examined from outside by probing streams, decoding or reading the box order. Each test fills a
 * ClipSelection with segments, stamps and audio, calls mux_elementary_segments on a path in its
 * own temporary folder, and checks the clip, the returned size or the error text. One test builds
 * the same clip a second way, through the parser and the in-memory writer, as a reference for the
 * streamed output. Tests that limit file size or measure memory run the mux in a child process.
 */
#include "app/src/adapters/recording/muxer/elementary_mux.h"

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/audio_tracks.h"
#include "app/src/adapters/recording/muxer/bitstream.h"
#include "app/src/adapters/recording/muxer/cadence.h"
#include "app/src/adapters/recording/muxer/faststart.h"
#include "app/src/adapters/recording/muxer/h264_writer.h"
#include "app/src/adapters/recording/muxer/segment_input.h"
#include "app/src/adapters/recording/muxer/tests/mp4_fixtures.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"
#include "core/src/log/log.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::memory_segment;
using test::probe_packets;
using test::probe_streams;
using test::TempHome;
using test::top_level_types;

using Strings = std::vector<std::string>;

// One frame at 30 fps in units of 100 ns. It scales to 2999.997 ticks at 90 kHz, which rounds to
// 3000.
constexpr std::int64_t kFrame30 = 333333;
// These spacings come to 2970 and 3060 ticks at 90 kHz, so durations that were averaged or shifted
// by one frame would show.
const std::int64_t kJitter[] = {330000, 340000};
const std::int64_t kSteady[] = {kFrame30};

// Copies n values starting at from. Nothing is clamped, so the caller must keep from + n within
// the vector.
std::vector<std::int64_t> slice(const std::vector<std::int64_t>& v, std::size_t from,
                                std::size_t n) {
  return {v.begin() + static_cast<std::ptrdiff_t>(from),
          v.begin() + static_cast<std::ptrdiff_t>(from + n)};
}

// The NAL units of a stream with their types.
std::vector<std::pair<unsigned, Bytes>> nal_units(const Bytes& stream, bool hevc) {
  std::vector<std::pair<unsigned, Bytes>> out;
  for (NalRange r : split_nal_units(stream)) {
    const auto nal = std::span(stream).subspan(r.offset, r.size);
    // HEVC holds the type in the six bits above the lowest bit of the first byte, H.264 in the low
    // five bits. For example 0x40 >> 1 is 32, a video parameter set, and 0x65 & 0x1F is 5, an IDR
    // slice.
    const unsigned type = hevc ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
    out.emplace_back(type, Bytes(nal.begin(), nal.end()));
  }
  return out;
}

// Parameter sets followed by the slices of frames `first`..`first + count - 1`
// only: a segment that does not open with a sync picture.
Bytes without_keyframe(const Bytes& stream, bool hevc, int first, int count) {
  Bytes out;
  int frame = -1;
  auto append = [&](const Bytes& nal) {
    // The ranges from the splitter leave out the start codes, so each unit needs one in front
    // again before the result can be parsed as a stream.
    for (std::uint8_t b : {0, 0, 0, 1}) out.push_back(b);
    out.insert(out.end(), nal.begin(), nal.end());
  };
  bool sets_done = false;
  for (const auto& [type, nal] : nal_units(stream, hevc)) {
    // HEVC types 32 to 34 are the video, sequence and picture parameter sets, and types up to 31
    // carry slices. In H.264 the sets are 7 and 8, and 1 and 5 are the non-IDR and IDR slices.
    const bool is_set = hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
    const bool is_slice = hevc ? type <= 31 : (type == 1 || type == 5);
    // Sets that come after the first slice, such as those repeated at a later keyframe, are left
    // out.
    if (is_set && !sets_done) append(nal);
    if (is_slice) {
      sets_done = true;
      // Each slice unit counts as one frame, so the input must have one slice per picture. With
      // first 1 and count 2, slice 0, the opening IDR picture, is skipped and slices 1 and 2 are
      // kept.
      ++frame;
      if (frame >= first && frame < first + count) append(nal);
    }
  }
  return out;
}

// GoogleTest builds a new fixture object for each test, so no clip or leftover file carries over
// from one test to the next.
class MuxTest : public ::testing::Test {
 protected:
  std::filesystem::path clip() const { return home_.path("clip.mp4"); }
  TempHome home_{true};
};

TEST_F(MuxTest, RefusedSelectionsNameTheirProblem) {
  const Bytes& h264 = test::x264_stream(60, 30);
  const Bytes& hevc = test::x265_stream(16, 8, "");
  struct Case {
    const char* name;
    std::vector<RingSegment> segments;
    std::string display;
  };
  // This segment gets a path but no bytes in memory and no file is written there, so the mux has
  // to fail when it turns to the disk.
  RingSegment vanished;
  vanished.path = home_.path("segment_00000007.h264");
  vanished.codec.container_label = std::string(kH264ElementaryStream);
  // The container label decides first: the AV1 case holds H.264 bytes and is refused all the same.
  // The message lists the label of each segment in order and keeps repeats, so an empty selection
  // leaves nothing after "for ". The cases without a sync frame have a supported label and fail on
  // the content of the stream.
  const std::vector<Case> cases = {
      {"an empty selection", {}, "muxing unsupported for "},
      {"H.264 then HEVC",
       {memory_segment(h264, kH264ElementaryStream, {}),
        memory_segment(hevc, kHevcElementaryStream, {})},
       "muxing unsupported for H.264 elementary stream, HEVC elementary stream"},
      {"an AV1 segment",
       {memory_segment(h264, kAv1ElementaryStream, {})},
       "muxing unsupported for AV1 elementary stream"},
      {"MP4 segments",
       {memory_segment(h264, kMp4Container, {}), memory_segment(h264, kMp4Container, {})},
       "muxing unsupported for MP4, MP4"},
      {"no H.264 sync frame",
       {memory_segment(without_keyframe(h264, false, 1, 2), kH264ElementaryStream, {})},
       "invalid H.264 elementary stream: H.264 stream contains no sync/IDR frame"},
      {"no HEVC sync frame",
       {memory_segment(without_keyframe(hevc, true, 1, 2), kHevcElementaryStream, {})},
       "invalid HEVC elementary stream: HEVC stream contains no sync/IDR frame"},
      {"a vanished segment file",
       {memory_segment(h264, kH264ElementaryStream, {}), vanished},
       "I/O error: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clears the path first, so that the existence check below speaks for this case alone.
    std::filesystem::remove(clip());
    ClipSelection sel;
    sel.segments = c.segments;
    auto muxed = mux_elementary_segments(sel, clip());
    ASSERT_FALSE(muxed.has_value()) << c.name;
    EXPECT_EQ(muxed.error().display(), c.display) << c.name;
    // Refused before anything is written, or failed before the plan was.
    EXPECT_FALSE(std::filesystem::exists(clip())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(home_.path("clip.mp4.faststart.tmp"))) << c.name;
  }
  // Here the segment is good and the output folder is what does not exist. Both failures give the
  // same system error text.
  auto missing_dir = mux_elementary_segments({{memory_segment(h264, kH264ElementaryStream, {})}},
                                             home_.path("no-such-folder/clip.mp4"));
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().display(), "I/O error: No such file or directory");
}

TEST_F(MuxTest, H264ClipWithJitteredTimingAndThreeAudioTracks) {
  const auto segments = test::split_at_keyframes(test::x264_stream(60, 30), false);
  ASSERT_EQ(segments.size(), 2u);
  const auto stamps = test::stamps_from(0, 60, kJitter);
  ClipSelection sel;
  sel.segments.push_back(memory_segment(segments[0], kH264ElementaryStream, slice(stamps, 0, 30)));
  // The second segment lives only in its file.
  RingSegment on_disk = memory_segment(segments[1], kH264ElementaryStream, slice(stamps, 30, 30));
  // Without the bytes in memory the mux must read this segment from its path, so the clip mixes
  // both kinds of source.
  on_disk.memory.reset();
  on_disk.path = home_.path("segment_00000001.h264");
  test::write_file(on_disk.path, segments[1]);
  sel.segments.push_back(on_disk);
  sel.output_seconds = 2;
  // The three tracks get 60, 40 and 20 frames so that a swapped order would show in the frame
  // counts below.
  const auto& frames = test::aac_frames(60);
  sel.mixed_audio = test::aac_packets(frames);
  sel.audio_tracks = {{"game", "Game", test::aac_packets(std::span(frames).first(40))},
                      {"mic", "Microphone", test::aac_packets(std::span(frames).first(20))}};

  auto muxed = mux_elementary_segments(sel, clip());
  ASSERT_TRUE(muxed.has_value()) << muxed.error().display();
  // The returned size must be that of the finished file, after the moov has been moved in front of
  // the mdat.
  EXPECT_EQ(*muxed, std::filesystem::file_size(clip()));
  EXPECT_EQ(top_level_types(clip()), (Strings{"ftyp", "moov", "mdat"}));

  auto streams = probe_streams(clip());
  ASSERT_EQ(streams.size(), 4u);
  EXPECT_EQ(streams[0]["codec_name"], "h264");
  EXPECT_EQ(streams[0]["time_base"], "1/90000");
  EXPECT_EQ(streams[0]["nb_frames"], "60");
  EXPECT_EQ(streams[0]["width"], "320");
  // The mixed audio comes first, directly after the video, then the named tracks in the order of
  // the selection.
  const Strings audio_frames = {streams[1]["nb_frames"], streams[2]["nb_frames"],
                                streams[3]["nb_frames"]};
  EXPECT_EQ(audio_frames, (Strings{"60", "40", "20"}));
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(streams[i]["codec_name"], "aac");
    EXPECT_EQ(streams[i]["sample_rate"], "48000");
    EXPECT_EQ(streams[i]["channels"], "2");
    EXPECT_EQ(streams[i]["time_base"], "1/48000");
  }
  const auto durations = probe_packets(clip(), "v:0", "duration");
  ASSERT_EQ(durations.size(), 60u);
  // Spacings of 330000 and 340000 units alternate, giving 2970 and 3060 ticks. Index 29 spans the
  // two segments, and its 3060 shows that the boundary is measured like any other step.
  for (std::size_t i = 0; i < 59; ++i) EXPECT_EQ(durations[i], i % 2 == 0 ? "2970" : "3060") << i;
  EXPECT_EQ(durations[59], "2970");  // the last repeats the spacing before it
  EXPECT_EQ(test::decode_errors(clip()), "");
}

// The save-time encoder's first access unit is priming: a clip whose flash
// and click happen together plays them together, within one audio frame.
TEST_F(MuxTest, SoundStartsWithThePicture) {
  // A white frame at 1.5 s of the decode timeline; the window starts at
  // 0.5 s, so it is shown at 1.0 s of the clip.
  const Bytes video = test::read_file(test::ffmpeg_mp4(
      "flash.h264",
      "-f lavfi -i color=c=black:s=160x120:r=30 -frames:v 90 -vf "
      "\"drawbox=c=white:t=fill:enable='eq(n\\,45)'\" -pix_fmt yuv420p -c:v libx264 -preset "
      "ultrafast -bf 0 -g 30 -keyint_min 30 -sc_threshold 0 -f h264"));
  // The clip's audio from the window start: a 10 ms click at 1.0 s.
  const Bytes adts = test::read_file(test::ffmpeg_mp4(
      "click.aac",
      "-f lavfi -i \"aevalsrc='0.8*sin(2*PI*1000*t)*between(t\\,1.0\\,1.01)':s=48000:d=2.2\" "
      "-ac 2 -c:a aac -b:a 160k -f adts"));
  // A keyframe comes every 30 frames, and with scene-cut detection off the white flash adds none,
  // so 90 frames split into exactly three parts. Without B-frames the decode order is also the
  // display order, which lets the stamps follow the pictures one by one.
  const auto parts = test::split_at_keyframes(video, false);
  ASSERT_EQ(parts.size(), 3u);
  ClipSelection sel;
  const auto stamps = test::stamps_from(0, 90, kSteady);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    sel.segments.push_back(
        memory_segment(parts[i], kH264ElementaryStream, slice(stamps, i * 30, 30)));
  }
  // In units of 100 ns the window runs from 0.5 s to 2.5 s. It opens at frame 15, between two
  // keyframes, so the frames before it are needed for decoding but must not be shown.
  sel.window_start = 5'000'000;
  sel.window_end = 25'000'000;
  sel.output_seconds = 2;
  sel.mixed_audio = test::aac_packets(test::adts_frames(adts));
  auto muxed = mux_elementary_segments(sel, clip());
  ASSERT_TRUE(muxed) << muxed.error().display();

  const auto gray = home_.path("frames.gray");
  const auto pcm = home_.path("sound.s16");
  // Pictures are shrunk to 16 by 12 grey pixels of one byte and the sound is mixed to one channel
  // of 16-bit samples, so both can be searched as plain arrays.
  const auto decoded = test::run_command(fmt::format(
      "ffmpeg -nostdin -v error -y -i {0} -map 0:v -vf scale=16:12,format=gray -f rawvideo {1} "
      "-map 0:a -ac 1 -f s16le {2}",
      test::shell_quote(clip().string()), test::shell_quote(gray.string()),
      test::shell_quote(pcm.string())));
  ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
  const Bytes frames = test::read_file(gray);
  constexpr std::size_t kFrameBytes = 16 * 12;
  std::optional<double> flash;
  for (std::size_t f = 0; f * kFrameBytes < frames.size(); ++f) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kFrameBytes; ++i) sum += frames[f * kFrameBytes + i];
    // The mean brightness separates the white frame from the black ones. The index counts from the
    // first frame the decoder puts out, so it is already a time within the clip.
    if (sum / kFrameBytes > 128) {
      flash = static_cast<double>(f) / 30;
      break;
    }
  }
  const Bytes sound = test::read_file(pcm);
  std::optional<double> click;
  for (std::size_t i = 0; i + 1 < sound.size(); i += 2) {
    // Joins two little-endian bytes. The cast to 16 bits brings back the sign, so a negative peak
    // counts as well.
    const auto v = static_cast<std::int16_t>(sound[i] | (sound[i + 1] << 8));
    // About a quarter of full scale, while the click was generated at an amplitude of 0.8.
    if (std::abs(v) > 8000) {
      click = static_cast<double>(i / 2) / 48000;
      break;
    }
  }
  ASSERT_TRUE(flash && click);
  // The flash is frame 45 and the window opens at frame 15, so it must be output frame 30, at 1.0
  // s. The tolerance is far below one frame, so a neighbouring frame would fail.
  EXPECT_NEAR(*flash, 1.0, 1e-6);
  // The sound may be off by one AAC frame, 1024 samples or about 21.3 ms.
  EXPECT_NEAR(*click, *flash, 1024.0 / 48000);
}

TEST_F(MuxTest, HevcClipsSignalSdrColourWhenEverySegmentIsFinalized) {
  struct Case {
    const char* name;
    const char* x265_params;
    bool all_finalized;
    Strings colour;  // primaries, transfer, space, range
  };
  // The transfer name iec61966-2-1 is the sRGB curve, code 13 in the triples that name the cases
  // below. Code 1 is BT.709, and "tv" means limited range.
  const Strings sdr = {"bt709", "iec61966-2-1", "bt709", "tv"};
  // With each segment finalized, the clip signals 1/13/1 whether the stream left its colour unset,
  // said 1/1/1 or already said 1/13/1. A single segment without the flag is enough to keep the
  // stream's own 1/1/1.
  const Case cases[] = {
      {"colour unset", "", true, sdr},
      {"1/1/1", "colorprim=bt709:transfer=bt709:colormatrix=bt709", true, sdr},
      {"1/13/1", "colorprim=bt709:transfer=iec61966-2-1:colormatrix=bt709:range=limited", true,
       sdr},
      {"1/1/1 with one unflagged segment",
       "colorprim=bt709:transfer=bt709:colormatrix=bt709",
       false,
       {"bt709", "bt709", "bt709", "tv"}},
  };
  for (const auto& c : cases) {
    const auto segments = test::split_at_keyframes(test::x265_stream(16, 8, c.x265_params), true);
    ASSERT_EQ(segments.size(), 2u) << c.name;
    const auto stamps = test::stamps_from(0, 30, kSteady);
    ClipSelection sel;
    sel.segments.push_back(
        memory_segment(segments[0], kHevcElementaryStream, slice(stamps, 0, 15)));
    // Only this second segment takes the flag from the case. The first keeps the helper's default,
    // so a false value makes a mixed selection.
    sel.segments.push_back(
        memory_segment(segments[1], kHevcElementaryStream, slice(stamps, 15, 15), c.all_finalized));
    sel.mixed_audio = test::aac_packets(test::aac_frames(20));
    auto muxed = mux_elementary_segments(sel, clip());
    ASSERT_TRUE(muxed.has_value()) << c.name << ": " << muxed.error().display();
    auto streams = probe_streams(clip());
    ASSERT_EQ(streams.size(), 2u) << c.name;
    EXPECT_EQ(streams[0]["codec_name"], "hevc") << c.name;
    // The tag hvc1 tells players that the parameter sets are in the sample entry and not among the
    // samples.
    EXPECT_EQ(streams[0]["codec_tag_string"], "hvc1") << c.name;
    EXPECT_EQ(streams[0]["nb_frames"], "16") << c.name;
    const Strings colour = {streams[0]["color_primaries"], streams[0]["color_transfer"],
                            streams[0]["color_space"], streams[0]["color_range"]};
    EXPECT_EQ(colour, c.colour) << c.name;
    EXPECT_EQ(top_level_types(clip()), (Strings{"ftyp", "moov", "mdat"})) << c.name;
    EXPECT_EQ(test::decode_errors(clip()), "") << c.name;
  }
}

TEST_F(MuxTest, LeadingNonSyncFramesAreDroppedWithTheirAudio) {
  const Bytes& stream = test::x264_stream(60, 30);
  const auto keyframed = test::split_at_keyframes(stream, false);
  const auto stamps = test::stamps_from(0, 32, kSteady);
  ClipSelection sel;
  // Two pictures that depend on a missing keyframe come first. The following segment opens with
  // its own keyframe, so that is where the clip can start.
  sel.segments.push_back(memory_segment(without_keyframe(stream, false, 1, 2),
                                        kH264ElementaryStream, slice(stamps, 0, 2)));
  // The stamps total 2 + 30, one for each picture, so the timing is measured and the dropped time
  // below can be given in 90 kHz ticks.
  sel.segments.push_back(memory_segment(keyframed[1], kH264ElementaryStream, slice(stamps, 2, 30)));
  const auto& frames = test::aac_frames(40);
  sel.mixed_audio = test::aac_packets(frames);
  sel.audio_tracks = {{"game", "Game", test::aac_packets(frames)}};

  log::Capture cap;
  auto muxed = mux_elementary_segments(sel, clip());
  ASSERT_TRUE(muxed.has_value()) << muxed.error().display();
  const char* message = "dropped leading non-sync video samples so MP4 starts on a decodable frame";
  ASSERT_EQ(cap.find(message).size(), 1u);
  EXPECT_EQ(cap.find(message)[0].level, log::Level::Debug);
  EXPECT_EQ(cap.field(message, "codec"), "H.264");
  EXPECT_EQ(cap.field(message, "dropped_samples"), "2");
  // Two pictures of 3000 ticks each.
  EXPECT_EQ(cap.field(message, "dropped_duration_units"), "6000");
  EXPECT_EQ(cap.field(message, "timescale"), "90000");

  auto streams = probe_streams(clip());
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[0]["nb_frames"], "30");
  // 6000 ticks at 90 kHz is 3200 samples: the frames starting at 0, 1024,
  // 2048 and 3072 go.
  EXPECT_EQ(streams[1]["nb_frames"], "36");
  EXPECT_EQ(streams[2]["nb_frames"], "36");
  EXPECT_EQ(test::decode_errors(clip()), "");
}

// The H.264 clip as the in-memory writer makes it from the whole parsed
// stream: what the mux streams out while it parses must equal it.
Bytes h264_clip_from_parsed_stream(const ClipSelection& sel, const std::filesystem::path& path) {
  // This helper returns a value, so it cannot use the ASSERT macros. On failure it records the
  // error and returns no bytes, which the caller checks for. The selection must contain at least
  // one sync picture, because the search for the first one has no other end.
  auto parsed = parse_annexb_stream(VideoCodec::H264, sel);
  EXPECT_TRUE(parsed.has_value()) << parsed.error().display();
  if (!parsed) return {};
  auto& stream = std::get<ParsedH264Stream>(*parsed);
  const std::size_t n = stream.access_units.size();
  // The count includes the leading pictures that are dropped later, as the stamps cover them too.
  // For the constant-rate case with 62 pictures over 2 seconds the rate is 31.
  const MuxTiming timing = frame_cadence(
      sel.segments, n, fallback_frame_rate(n, sel.output_seconds, sel.segments.back().fps));
  stream.timescale = timing.timescale;
  std::uint64_t dropped = 0;
  std::size_t first = 0;
  while (!stream.access_units[first].is_sync) dropped += timing.durations[first++];
  // Durations are assigned while the indexes still match the parsed order. Erasing the lead first
  // would give each remaining picture the duration of an earlier one.
  for (std::size_t i = 0; i < n; ++i) stream.access_units[i].duration = timing.durations[i];
  stream.access_units.erase(stream.access_units.begin(),
                            stream.access_units.begin() + static_cast<std::ptrdiff_t>(first));
  std::vector<ClipAudioTrack> audio = prepare_mux_audio_tracks(sel);
  // The audio loses the same stretch of time as the video. The amount is in ticks of the chosen
  // timescale: two dropped pictures are 6000 at 90000, but just 2 when the rate is constant.
  cut_audio_lead(audio, dropped, timing.timescale);
  {
    // The sink lives in its own scope and is closed before the faststart step opens the file again
    // by its path.
    auto file = FileSink::create(path);
    EXPECT_TRUE(file.has_value());
    if (!file) return {};
    auto written = write_h264_mp4(stream, audio, *file);
    EXPECT_TRUE(written.has_value()) << written.error().display();
    EXPECT_TRUE(file->close().has_value());
  }
  EXPECT_TRUE(apply_faststart(path).has_value());
  return test::read_file(path);
}

TEST_F(MuxTest, StreamedH264ClipMatchesTheInMemoryWriterByteForByte) {
  const Bytes& stream = test::x264_stream(60, 30);
  const auto keyframed = test::split_at_keyframes(stream, false);
  const auto steady = test::stamps_from(0, 63, kSteady);
  const auto jittered = test::stamps_from(0, 62, kJitter);
  struct Case {
    const char* name;
    bool non_sync_lead;
    std::vector<std::int64_t> stamps;  // over every picture, or deliberately fewer or more
  };
  // The streams hold 60 pictures, or 62 with the lead. The counts 60 and 62 match and give
  // measured timing, while 59 and 63 do not and lead to a constant rate. The two routes must agree
  // on both kinds of timing, with and without dropped pictures.
  const Case cases[] = {
      {"steady stamps", false, slice(steady, 0, 60)},
      {"jittered stamps after a non-sync lead", true, slice(jittered, 0, 62)},
      {"one stamp missing: constant rate", false, slice(steady, 0, 59)},
      {"one stamp too many: constant rate", true, slice(steady, 0, 63)},
  };
  // 100 frames of 1024 samples last about 2.13 s, slightly longer than the video.
  const auto& frames = test::aac_frames(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClipSelection sel;
    std::vector<Bytes> parts;
    if (c.non_sync_lead) parts.push_back(without_keyframe(stream, false, 1, 2));
    parts.insert(parts.end(), keyframed.begin(), keyframed.end());
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The stamps go with the segments in order; the last takes any rest.
      const std::size_t pictures = (c.non_sync_lead && i == 0) ? 2 : 30;
      // With 63 stamps the three parts get 2, 30 and 31, and with 59 the two parts get 30 and 29.
      // The surplus or the gap therefore falls in the last segment.
      const std::size_t take = i + 1 == parts.size()
                                   ? c.stamps.size() - std::min(at, c.stamps.size())
                                   : std::min(pictures, c.stamps.size() - at);
      sel.segments.push_back(
          memory_segment(parts[i], kH264ElementaryStream, slice(c.stamps, at, take)));
      at += take;
    }
    sel.output_seconds = 2;
    sel.mixed_audio = test::aac_packets(frames);
    sel.audio_tracks = {{"game", "Game", test::aac_packets(frames)}};

    auto muxed = mux_elementary_segments(sel, clip());
    ASSERT_TRUE(muxed.has_value()) << muxed.error().display();
    const Bytes expected = h264_clip_from_parsed_stream(sel, home_.path("expected.mp4"));
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(test::read_file(clip()) == expected);
    EXPECT_EQ(*muxed, expected.size());
  }
}

TEST_F(MuxTest, FaststartFailureKeepsTheClipAndWarns) {
  const auto segments = test::split_at_keyframes(test::x264_stream(60, 30), false);
  ClipSelection sel;
  // No stamps are given, so the pictures take a constant rate. The subject here is the step after
  // the clip has been written.
  sel.segments.push_back(memory_segment(segments[0], kH264ElementaryStream, {}));
  // A directory at the temporary path makes opening that file for writing fail, even for a user
  // whose permissions would allow anything else.
  std::filesystem::create_directory(home_.path("clip.mp4.faststart.tmp"));
  log::Capture cap;
  auto muxed = mux_elementary_segments(sel, clip());
  ASSERT_TRUE(muxed.has_value()) << muxed.error().display();
  // The mux still succeeds and reports the size of the clip as first written, with the moov at the
  // end.
  EXPECT_EQ(*muxed, std::filesystem::file_size(clip()));
  EXPECT_EQ(top_level_types(clip()), (Strings{"ftyp", "mdat", "moov"}));
  const char* warning =
      "failed to apply MP4 faststart post-process; clip saved without moov-first layout";
  ASSERT_EQ(cap.find(warning).size(), 1u);
  EXPECT_EQ(cap.find(warning)[0].level, log::Level::Warn);
  EXPECT_EQ(cap.field(warning, "path"), clip().string());
  EXPECT_EQ(cap.field(warning, "error"), "I/O error: Is a directory");
  EXPECT_EQ(probe_streams(clip()).size(), 1u);
}

TEST_F(MuxTest, FileSizeLimitFailsTheMuxWithoutACrash) {
  struct Case {
    bool hevc;
    const char* prefix;
  };
  // The same failed write surfaces under a different prefix for each codec, so each case names the
  // one it expects.
  for (const Case c : {Case{false, "MP4 writer error: "}, Case{true, "I/O error: "}}) {
    const auto segments = c.hevc ? test::split_at_keyframes(test::x265_stream(16, 8, ""), true)
                                 : test::split_at_keyframes(test::x264_stream(60, 30), false);
    ClipSelection sel;
    for (const auto& s : segments) {
      sel.segments.push_back(
          memory_segment(s, c.hevc ? kHevcElementaryStream : kH264ElementaryStream, {}));
    }
    // The signal setting and the size limit apply to a whole process, and a lowered hard limit
    // cannot normally be raised again, so they are set in a child. An empty string from the child
    // means success.
    auto child = test::run_in_child([&]() -> std::string {
      ::signal(SIGXFSZ, SIG_IGN);
      // SIGXFSZ would end the process at the first write past the limit. Once it is ignored, the
      // write returns an error that the mux can report. The limit is 8192 bytes.
      struct rlimit limit{8 << 10, 8 << 10};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      auto muxed = mux_elementary_segments(sel, clip());
      if (muxed) return "the mux succeeded under an 8 KiB file size limit";
      if (!muxed.error().display().starts_with(c.prefix)) return muxed.error().display();
      return "";
    });
    EXPECT_TRUE(child.exited && child.code == 0) << child.message;
  }
}

TEST_F(MuxTest, MemoryStaysNearTheClipSize) {
  if (test::kUnderAddressSanitizer) GTEST_SKIP() << "the sanitizer's own allocations dominate RSS";
  // About 64 MiB of lossless H.264: one segment file listed again and again.
  const auto segments = test::split_at_keyframes(test::x264_stream(30, 30, true), false);
  const auto segment_file = home_.path("segment.h264");
  test::write_file(segment_file, segments[0]);
  // Rounds up past 64 MiB, so the clip is large enough for a second full copy in memory to stand
  // out from the fixed allowance.
  const std::size_t copies = (64u << 20) / segments[0].size() + 1;
  ClipSelection sel;
  for (std::size_t i = 0; i < copies; ++i) {
    RingSegment s;
    s.path = segment_file;
    s.codec.container_label = std::string(kH264ElementaryStream);
    s.fps = 30;
    s.width = 320;
    s.height = 240;
    // Each copy starts 30 frames after the previous one, so the spacing stays at 333333 units
    // across the segment boundaries.
    s.frame_timestamps =
        test::stamps_from(static_cast<std::int64_t>(i) * 30 * kFrame30, 30, kSteady);
    sel.segments.push_back(std::move(s));
  }
  const std::uint64_t clip_bytes = copies * segments[0].size();
  // Peak memory never goes down, so an earlier test with a higher peak in the same process could
  // hide the growth measured here.
  auto child = test::run_in_child([&]() -> std::string {
    const std::uint64_t before = test::peak_rss_bytes();
    auto muxed = mux_elementary_segments(sel, clip());
    if (!muxed) return muxed.error().display();
    const std::uint64_t growth = test::peak_rss_bytes() - before;
    // Allows one and a half times the clip plus 64 MiB. For a clip of 64 MiB that is 160 MiB.
    if (growth >= clip_bytes * 3 / 2 + (64u << 20)) {
      return "peak RSS grew by " + std::to_string(growth) + " bytes for a clip of " +
             std::to_string(clip_bytes);
    }
    return "";
  });
  EXPECT_TRUE(child.exited && child.code == 0) << child.message;
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
