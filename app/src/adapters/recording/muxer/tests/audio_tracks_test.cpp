/*
 * Checks how the AAC packets of a clip selection become the audio tracks of an MP4, and how those
 * tracks are trimmed afterwards. Packets carry a tag byte as payload, so once
 * prepare_mux_audio_tracks has filtered, merged, sorted and capped them, the surviving tags show
 * which were kept and in what order. Packet times are in 100 ns ticks, while track samples count
 * at the track's own rate: 213,333 ticks at 48 kHz round to 1,024 samples. The last tests cut
 * finished sample lists directly and fetch a segment's bytes from memory or disk.
 */
#include "app/src/adapters/recording/muxer/audio_tracks.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/segment_input.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

// Fills the whole payload with the tag, so tags() can identify the packet later from its first
// byte.
audio::AacPacket packet(std::int64_t start, std::int64_t duration, std::uint8_t tag,
                        std::uint32_t rate = 48000, std::size_t size = 4) {
  audio::AacPacket p;
  p.bytes = std::make_shared<const Bytes>(size, tag);
  p.start_time = start;
  p.duration = duration;
  p.sample_rate = rate;
  p.channel_count = 2;
  return p;
}

audio::AacPacket empty_packet(std::int64_t start) {
  audio::AacPacket p = packet(start, test::kAacFrameTicks, 0);
  // The pointer is set but the buffer has no bytes, which is the case the track builder has to
  // drop; a null pointer is not tried here.
  p.bytes = std::make_shared<const Bytes>();
  return p;
}

RingSegment segment(std::vector<std::int64_t> stamps) {
  RingSegment s;
  s.frame_timestamps = std::move(stamps);
  s.fps = 30;
  return s;
}

// Reads the first payload byte of every sample, so it must not be given a track that holds a
// sample with an empty payload.
std::vector<std::uint8_t> tags(const ClipAudioTrack& t) {
  std::vector<std::uint8_t> out;
  for (const auto& s : t.samples) out.push_back((*s.bytes)[0]);
  return out;
}

TEST(AudioTracks, TrackOrderAndSources) {
  ClipSelection sel;
  sel.window_start = 0;
  sel.window_end = 10'000'000;
  sel.segments = {segment({0}), segment({5'000'000})};
  sel.segments[0].audio_chunks = {packet(0, 213333, 1)};  // ignored: mixed list given
  sel.segments[0].audio_groups = {{"mic", "Microphone", {packet(0, 213333, 10)}},
                                  {"game", "Game", {packet(0, 213333, 20)}}};
  sel.segments[1].audio_groups = {{"mic", "Mic (later label)", {packet(5'000'000, 213333, 11)}},
                                  {"silent", "Silent", {empty_packet(5'000'000)}}};
  // The empty packet in the middle must vanish without ending the track, which leaves tags 30 and
  // 31.
  sel.mixed_audio = {packet(0, 213333, 30), empty_packet(213333), packet(213333, 213333, 31)};
  sel.audio_tracks = {{"desktop", "Desktop", {packet(0, 213333, 40)}},
                      {"nothing", "Nothing", {empty_packet(0)}}};

  const auto tracks = prepare_mux_audio_tracks(sel);
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& t : tracks) ids.emplace_back(t.id, t.label);
  // The mixed track comes first, then the selection's own tracks, then the segment groups in the
  // order their ids first appear. An id whose packets all lack bytes gives no track, and "mic"
  // keeps the label of its first segment.
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, std::string>>{{"mixed", "Mixed audio"},
                                                                   {"desktop", "Desktop"},
                                                                   {"mic", "Microphone"},
                                                                   {"game", "Game"}}));
  EXPECT_EQ(tags(tracks[0]), (std::vector<std::uint8_t>{30, 31}));
  // Both segments' entries of one id make one track, in segment order.
  EXPECT_EQ(tags(tracks[2]), (std::vector<std::uint8_t>{10, 11}));
  EXPECT_EQ(tracks[2].samples[1].start_time, 24000u);  // 0.5 s after the window start
}

TEST(AudioTracks, MixedListWithoutBytesMeansNoMixedTrack) {
  ClipSelection sel;
  sel.segments = {segment({0, 333333})};
  sel.segments[0].audio_chunks = {packet(0, 213333, 1)};
  // A mixed list that is present but holds no bytes still overrides the segment's chunks: packet 1
  // must not come back as a fallback.
  sel.mixed_audio = {empty_packet(0)};
  EXPECT_TRUE(prepare_mux_audio_tracks(sel).empty());
}

TEST(AudioTracks, SegmentPacketsAreCutToTheWindow) {
  ClipSelection sel;
  sel.window_start = 1'000'000;
  sel.window_end = 2'000'000;  // 0.1 s: 4800 samples
  sel.segments = {segment({0})};
  // Times become relative to the window start: packet 3 starts 500,000 ticks in, which is 2,400
  // samples at 48 kHz. Packet 2 would start at a negative time, so it is clamped to 0.
  sel.segments[0].audio_chunks = {
      packet(0, 500'000, 1),          // ends before the window: dropped
      packet(900'000, 213'333, 2),    // starts before, ends inside: kept at 0
      packet(1'500'000, 213'333, 3),  // inside
      packet(2'000'000, 213'333, 4),  // starts at the window end: dropped
  };
  const auto tracks = prepare_mux_audio_tracks(sel);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tags(tracks[0]), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(tracks[0].samples[0].start_time, 0u);
  EXPECT_EQ(tracks[0].samples[1].start_time, 2400u);
}

// Durations are converted as ticks * rate / 10,000,000 and rounded. One tick at 48 kHz is far less
// than half a sample, yet the result is 1, so a sample never gets duration 0 here. For the
// rounding row, half a second at 3 Hz is 1.5 samples and becomes 2.
TEST(AudioTracks, SampleDurationsAndRates) {
  struct Case {
    const char* name;
    std::int64_t duration;
    std::uint32_t rate;
    std::uint32_t expected_rate;
    std::uint32_t expected_duration;
  };
  const Case cases[] = {
      {"a 1024-sample frame", 213'333, 48000, 48000, 1024},
      {"duration 0 counts as one tick", 0, 48000, 48000, 1},
      {"duration 1 counts as one tick", 1, 48000, 48000, 1},
      {"a negative duration counts as one tick", -50, 48000, 48000, 1},
      {"rate 0 counts as 1 Hz", 10'000'000, 0, 1, 1},
      {"rounds half up", 5'000'000, 3, 3, 2},
  };
  for (const auto& c : cases) {
    ClipSelection sel;
    // Ten seconds leaves room for the longest packet in the table, so the cap on the clip length
    // cannot disturb the durations.
    sel.output_seconds = 10;
    sel.mixed_audio = {packet(0, c.duration, 1, c.rate)};
    auto tracks = prepare_mux_audio_tracks(sel);
    ASSERT_EQ(tracks.size(), 1u) << c.name;
    EXPECT_EQ(tracks[0].sample_rate, c.expected_rate) << c.name;
    ASSERT_EQ(tracks[0].samples.size(), 1u) << c.name;
    EXPECT_EQ(tracks[0].samples[0].duration, c.expected_duration) << c.name;
  }
}

TEST(AudioTracks, ClipLengthCapsEachTrack) {
  struct Case {
    const char* name;
    std::int64_t window_end;       // window start 0; 0 = no window
    std::uint32_t output_seconds;  // used without a window or frames
    std::size_t packets;
    std::size_t kept;
    std::uint32_t last_duration;
  };
  // In the row without a window, one second is 48,000 samples: 46 whole frames take 47,104 and the
  // 47th is cut to the remaining 896.
  const Case cases[] = {
      // 10 s = 480,000 samples, and the 1,024 of priming the edit hides:
      // 469.75 frames, the 470th cut to 768.
      {"a 10 s window", 100'000'000, 10, 500, 470, 768},
      {"no window and 0 seconds cap at one second", 0, 0, 100, 47, 896},
      {"everything fits", 0, 5, 10, 10, 1024},
  };
  for (const auto& c : cases) {
    ClipSelection sel;
    sel.window_start = 0;
    sel.window_end = c.window_end;
    sel.output_seconds = c.output_seconds;
    for (std::size_t i = 0; i < c.packets; ++i) {
      // Mixed packets are limited by the total length and not by their start: in the first row
      // packet 469 starts at tick 100,053,177, past the window end, and is still kept as the
      // 470th.
      sel.mixed_audio.push_back(packet(static_cast<std::int64_t>(i) * 213333, 213333, 1));
    }
    auto tracks = prepare_mux_audio_tracks(sel);
    ASSERT_EQ(tracks.size(), 1u) << c.name;
    ASSERT_EQ(tracks[0].samples.size(), c.kept) << c.name;
    EXPECT_EQ(tracks[0].samples.back().duration, c.last_duration) << c.name;
  }
}

TEST(AudioTracks, TruncateDropsTheRestAtTheTarget) {
  auto make = [] {
    std::vector<AudioSample> s(3);
    for (auto& x : s) {
      x.bytes = std::make_shared<const Bytes>(1, 1);
      x.duration = 100;
    }
    return s;
  };
  struct Case {
    std::uint64_t target;
    std::vector<std::uint32_t> durations;
  };
  // The sample that crosses the target is shortened, as 150 gives 100 and 50. A target that falls
  // exactly between two samples leaves no zero-length sample behind.
  const Case cases[] = {
      {0, {}}, {100, {100}}, {150, {100, 50}}, {300, {100, 100, 100}}, {1000, {100, 100, 100}}};
  for (const auto& c : cases) {
    auto samples = make();
    truncate_audio_samples(samples, c.target);
    std::vector<std::uint32_t> got;
    for (const auto& s : samples) got.push_back(s.duration);
    EXPECT_EQ(got, c.durations) << c.target;
  }
}

TEST(AudioTracks, SamplesAreOrderedByStartKeepingTies) {
  ClipSelection sel;
  sel.output_seconds = 10;
  // The latest packet is given first, and two packets share start 0, so the result shows both the
  // sorting and that equal starts keep their given order.
  sel.mixed_audio = {packet(426666, 213333, 3), packet(0, 213333, 1), packet(0, 213333, 2)};
  auto tracks = prepare_mux_audio_tracks(sel);
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tags(tracks[0]), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(CutAudioLead, RemovesWhatPrecedesTheFirstKeptFrame) {
  // 9000 ticks at 90 kHz is 4800 samples at 48 kHz.
  ClipAudioTrack track;
  track.sample_rate = 48000;
  // The starts lie on both sides of the cut at 4,800. The sample at 4,799 is dropped whole
  // although it lasts well past the cut, the one at 4,800 moves to 0, and 6,000 moves to 1,200.
  for (std::uint64_t start : {0u, 4799u, 4800u, 6000u}) {
    track.samples.push_back(
        {std::make_shared<const Bytes>(1, static_cast<std::uint8_t>(start % 251)), start, 1024});
  }
  std::vector<ClipAudioTrack> tracks = {track, track};
  tracks[1].sample_rate = 0;  // counts as 1 Hz: cut = 0
  cut_audio_lead(tracks, 9000, 90000);
  ASSERT_EQ(tracks[0].samples.size(), 2u);
  EXPECT_EQ(tracks[0].samples[0].start_time, 0u);
  EXPECT_EQ(tracks[0].samples[1].start_time, 1200u);
  EXPECT_EQ(tracks[1].samples.size(), 4u);

  // A cut of zero ticks must leave the samples as they are.
  auto unchanged = std::vector<ClipAudioTrack>{track};
  cut_audio_lead(unchanged, 0, 90000);
  EXPECT_EQ(unchanged[0].samples.size(), 4u);
}

TEST(ReadSegmentBytes, MemoryIsSharedAndFilesAreReadWhole) {
  test::TempHome home;
  RingSegment in_memory;
  in_memory.memory = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  auto shared = read_segment_bytes(in_memory);
  ASSERT_TRUE(shared.has_value());
  // Comparing the pointers proves that the buffer is shared and not copied.
  EXPECT_EQ(shared->get(), in_memory.memory.get());

  RingSegment on_disk;
  on_disk.path = home.path("segment_00000001.h264");
  const Bytes content(100000, 7);
  test::write_file(on_disk.path, content);
  auto read = read_segment_bytes(on_disk);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(**read, content);

  // With the file gone, the same segment must report an I/O error and not an empty buffer.
  std::filesystem::remove(on_disk.path);
  auto missing = read_segment_bytes(on_disk);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("I/O error: ")) << missing.error().display();
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
