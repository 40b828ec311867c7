/*
 * Checks the MP4 bytes that write_h264_mp4 and Mp4Writer send to a CountingSink. The H264Writer
 * tests build a small stream and audio tracks with the helpers and hand them over in one call. The
 * Mp4Writer tests drive the steps themselves: start, add_track, write_sample and then finish,
 * after which the moov box can be read. Output is parsed with walk_boxes, and fields are compared
 * at fixed offsets in each box's payload, which begins after the 8-byte size and type. Most
 * expected offsets build on one layout rule: sample data starts at byte 48.
 */
#include "app/src/adapters/recording/muxer/h264_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/mp4_writer.h"
#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::be32;
using test::be64;
using test::BoxNode;
using test::CountingSink;
using test::find_box;
using test::hex_bytes;
using test::hex_of;
using test::walk_boxes;

using Strings = std::vector<std::string>;

// 64 samples of this size make exactly 2^32 bytes, which is what the large-file tests rely on.
constexpr std::uint64_t k64MiB = 64ull << 20;

// The strings are hex NAL units without start codes or length prefixes; the writer's output
// carries a 4-byte length before each one. The duration is in ticks of the stream's timescale.
AccessUnit access_unit(std::vector<std::string> nals, std::uint32_t duration, bool sync) {
  AccessUnit au;
  for (const auto& n : nals) au.nal_units.push_back(NalUnit::copy_of(hex_bytes(n)));
  au.duration = duration;
  au.is_sync = sync;
  return au;
}

// Only frame 0 is a sync sample, and it repeats the SPS and PPS in-band. With 4-byte lengths it
// takes (4+5) + (4+4) + (4+4) = 25 bytes in the file, and each later frame takes 4+3 = 7; the size
// and offset checks below depend on these two numbers. The default 3000 ticks at 90000 is 1/30 s.
ParsedH264Stream small_stream(std::size_t frames, std::uint32_t duration = 3000) {
  ParsedH264Stream s;
  s.sps = NalUnit::copy_of(hex_bytes("6742001eab"));
  s.pps = NalUnit::copy_of(hex_bytes("68ce3880"));
  s.width = 320;
  s.height = 240;
  s.timescale = 90000;
  for (std::size_t i = 0; i < frames; ++i) {
    s.access_units.push_back(
        i == 0 ? access_unit({"6742001eab", "68ce3880", "65888421"}, duration, true)
               : access_unit({"419a02"}, duration, false));
  }
  return s;
}

// Each frame is `size` bytes filled with its own index, lasts 1024 ticks at 48 kHz and starts
// where the one before it ends. Zero frames gives a track with no samples, which the tests use to
// show that such a track is left out of the file.
ClipAudioTrack audio_track(std::string id, std::size_t frames, std::size_t size = 5) {
  ClipAudioTrack t;
  t.id = std::move(id);
  t.label = t.id;
  t.sample_rate = 48000;
  t.channel_count = 2;
  for (std::size_t i = 0; i < frames; ++i) {
    t.samples.push_back(
        {std::make_shared<const Bytes>(size, static_cast<std::uint8_t>(i)), i * 1024, 1024});
  }
  return t;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function. A
// failed write is therefore reported with its error text, and the bytes written so far are still
// returned.
Bytes write_to_memory(const ParsedH264Stream& stream, const std::vector<ClipAudioTrack>& audio) {
  CountingSink sink;
  auto written = write_h264_mp4(stream, audio, sink);
  EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
  return sink.read(0, static_cast<std::size_t>(sink.length()));
}

// The reference points into `top`, so the caller must keep that vector alive while using it.
const BoxNode& moov_of(const std::vector<BoxNode>& top) {
  const BoxNode* moov = find_box(top, "moov");
  EXPECT_NE(moov, nullptr);
  return *moov;
}

// Keeps file order, so index 0 is the video track in these tests. The pointers refer to the
// children of `moov` and are valid only as long as it is.
std::vector<const BoxNode*> traks(const BoxNode& moov) {
  std::vector<const BoxNode*> out;
  for (const auto& c : moov.children) {
    if (c.type == "trak") out.push_back(&c);
  }
  return out;
}

// The path is relative to the node: its first part names a child, not the node itself. A missing
// box comes back as null.
const BoxNode* in(const BoxNode& node, std::string_view path) {
  return find_box(node.children, path);
}

// The three tracks passed in cover a normal track, one without samples and one with another frame
// size. The middle one must vanish without leaving a gap in the track IDs.
TEST(H264Writer, FileLayoutAndBoxes) {
  const auto stream = small_stream(3);
  const Bytes file = write_to_memory(
      stream, {audio_track("mixed", 3), audio_track("empty", 0), audio_track("mic", 2, 7)});
  // ftyp, then the mdat header and the empty `wide` reserve; samples at 48.
  EXPECT_EQ(hex_of(std::span(file).first(32)),
            "0000002066747970"
            "69736f6d00000200"
            "69736f6d69736f32"
            "617663316d703431");
  // Starts at 36 to skip the mdat size, which is compared with the moov offset further down. The
  // 8-byte `wide` box at 40 is room for a 64-bit mdat size.
  EXPECT_EQ(hex_of(std::span(file).subspan(36, 12)),
            "6d646174"
            "0000000877696465");
  // The first sample opens with the length 5 followed by the SPS bytes, so NAL units are stored
  // length-prefixed, not with start codes.
  EXPECT_EQ(hex_of(std::span(file).subspan(48, 8)), "000000056742001e");

  const auto top = walk_boxes(file);
  EXPECT_EQ((Strings{top[0].type, top[1].type, top[2].type}), (Strings{"ftyp", "mdat", "moov"}));
  EXPECT_EQ(be32(file, 32), top[2].offset - 32);  // mdat covers the reserve and the samples
  const BoxNode& moov = moov_of(top);
  EXPECT_EQ(moov.child_types(), (Strings{"mvhd", "trak", "trak", "trak"}));
  const BoxNode* mvhd = moov.child("mvhd");
  EXPECT_EQ(mvhd->size, 108u);
  EXPECT_EQ(be32(mvhd->payload(), 96), 4u);  // next_track_ID

  const auto t = traks(moov);
  const BoxNode* tkhd = t[0]->child("tkhd");
  EXPECT_EQ(tkhd->size, 92u);
  EXPECT_EQ(be32(tkhd->payload(), 0), 1u);     // version 0, flags 1
  EXPECT_EQ(be32(tkhd->payload(), 12), 1u);    // track_ID
  EXPECT_EQ(be32(tkhd->payload(), 20), 100u);  // 9000 / 90 ms
  EXPECT_EQ(tkhd->payload()[36], 0x01);        // volume 0x0100
  // Track width is a 16.16 fixed-point number, hence the shift.
  EXPECT_EQ(be32(tkhd->payload(), 76), 320u << 16);
  EXPECT_EQ(be32(in(*t[2], "tkhd")->payload(), 12), 3u);  // the empty track took no ID

  const BoxNode* hdlr = in(*t[0], "mdia/hdlr");
  // 8 header bytes, 24 fixed bytes and one zero byte that ends an empty handler name.
  EXPECT_EQ(hdlr->size, 33u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdlr->payload().data() + 8), 4), "vide");
  const BoxNode* mdhd = in(*t[0], "mdia/mdhd");
  EXPECT_EQ(be32(mdhd->payload(), 12), 90000u);
  EXPECT_EQ(be32(mdhd->payload(), 16), 9000u);
  // The language code "und" packed as three 5-bit letters, each minus 0x60: 21, 14 and 4 give
  // 0x55c4.
  EXPECT_EQ(hex_of(mdhd->payload().subspan(20, 2)), "55c4");

  const BoxNode* video_stbl = in(*t[0], "mdia/minf/stbl");
  const BoxNode* audio_stbl = in(*t[1], "mdia/minf/stbl");
  EXPECT_EQ(video_stbl->child_types(), (Strings{"stsd", "stts", "stss", "stsc", "stsz", "stco"}));
  EXPECT_EQ(audio_stbl->child_types(), (Strings{"stsd", "stts", "stss", "stsc", "stsz", "stco"}));
  EXPECT_EQ(hex_of(video_stbl->child("stss")->payload()),
            "00000000"
            "00000001"
            "00000001");
  // The audio table lists each frame as a sync sample, since the writer keeps stss here even
  // though all of them qualify.
  EXPECT_EQ(hex_of(audio_stbl->child("stss")->payload()),
            "00000000"
            "00000003"
            "00000001"
            "00000002"
            "00000003");
  // Video sizes differ: one entry each. Audio frames share one size.
  EXPECT_EQ(hex_of(video_stbl->child("stsz")->payload()),
            "00000000"
            "00000000"
            "00000003"
            "00000019"
            "00000007"
            "00000007");
  EXPECT_EQ(hex_of(audio_stbl->child("stsz")->payload()),
            "00000000"
            "00000005"
            "00000003");

  const BoxNode* avcc = in(*video_stbl, "stsd/avc1/avcC");
  ASSERT_NE(avcc, nullptr);
  // The profile, compatibility and level bytes 42 00 1e are copied from bytes 1 to 3 of the SPS.
  // The ff ends in two set bits that announce 4-byte NAL lengths, and e1 holds a count of one SPS.
  EXPECT_EQ(hex_of(avcc->payload()),
            "0142001effe1"
            "00056742001eab"
            "01000468ce3880");
  const BoxNode* avc1 = in(*video_stbl, "stsd/avc1");
  EXPECT_EQ(hex_of(avc1->payload().subspan(24, 4)), "014000f0");  // 320 x 240

  const BoxNode* mp4a = in(*audio_stbl, "stsd/mp4a");
  // Two channels, 16 bits per sample, then 48000 (0xbb80) as the integer half of a 16.16 sample
  // rate.
  EXPECT_EQ(hex_of(mp4a->payload().subspan(16, 12)),
            "00020010"
            "00000000"
            "bb800000");
  const BoxNode* esds = in(*audio_stbl, "stsd/mp4a/esds");
  // bufferSizeDB = the largest frame (5), both bitrates 0, AAC LC 48 kHz stereo.
  EXPECT_EQ(hex_of(esds->payload()),
            "00000000"
            "031900010004114015000005"
            "0000000000000000"
            "05021190060102");
  EXPECT_EQ(esds->size, 39u);

  // Chunk data: video, then each audio track, all written at finish.
  const auto video_offset = be32(video_stbl->child("stco")->payload(), 8);
  const auto audio_offset = be32(audio_stbl->child("stco")->payload(), 8);
  EXPECT_EQ(video_offset, 48u);
  // The audio follows the 39 bytes of video directly, so its first chunk starts at 87.
  EXPECT_EQ(audio_offset, 48u + 25 + 7 + 7);
}

// With the sole audio track empty, just the video track remains, so the next free track ID is 2.
TEST(H264Writer, ClipWithoutAudioHasOneTrack) {
  const Bytes file = write_to_memory(small_stream(2), {audio_track("empty", 0)});
  const auto top = walk_boxes(file);
  const BoxNode& moov = moov_of(top);
  EXPECT_EQ(moov.child_types(), (Strings{"mvhd", "trak"}));
  EXPECT_EQ(be32(moov.child("mvhd")->payload(), 96), 2u);
}

TEST(H264Writer, ChunksCloseAtOneSecondOfMedia) {
  // 8.5 s at 60 fps: 8 chunks of 60 frames, the last 30 at finish.
  auto stream = small_stream(510, 1500);
  const Bytes file = write_to_memory(stream, {audio_track("mixed", 40)});
  const auto top = walk_boxes(file);
  const auto t = traks(moov_of(top));
  const BoxNode* stbl = in(*t[0], "mdia/minf/stbl");
  // Each entry holds a first chunk, samples per chunk and a description index, and covers chunks
  // up to the next entry. Chunks 1 to 8 hold 60 samples (0x3c) and share one entry; chunk 9 holds
  // 30 (0x1e) and needs its own.
  EXPECT_EQ(hex_of(stbl->child("stsc")->payload()),
            "00000000"
            "00000002"
            "00000001"
            "0000003c"
            "00000001"
            "00000009"
            "0000001e"
            "00000001");
  const auto stco = stbl->child("stco")->payload();
  ASSERT_EQ(be32(stco, 4), 9u);
  // Full video chunks first, then the audio's (40 frames < 1 s: one chunk,
  // written at finish after the video's last chunk).
  const BoxNode* audio_stco = in(*t[1], "mdia/minf/stbl/stco");
  EXPECT_EQ(be32(audio_stco->payload(), 4), 1u);
  // Entries start at payload byte 8, so the ninth one is at 8 + 8*4, written here as 4 + 9*4.
  EXPECT_GT(be32(audio_stco->payload(), 8), be32(stco, 4 + 9 * 4));
  const std::uint32_t first_chunk_bytes = 25 + 59 * 7;
  // The first chunk holds the 25-byte sync frame and 59 small ones, 438 bytes, so the second chunk
  // starts at 486.
  EXPECT_EQ(be32(stco, 12), 48u + first_chunk_bytes);
}

// A chunk closes as soon as its samples add up to one second. At timescale 1000 the durations
// split into chunks of 1000, 500+500, 1000 and, at finish, the leftover 200.
TEST(Mp4Writer, SamplesOfAWholeSecondAreChunksOfTheirOwn) {
  CountingSink sink;
  auto writer = Mp4Writer::start(sink, h264_file_settings());
  AvcTrackSettings avc{320, 240, hex_bytes("6742001eab"), hex_bytes("68ce3880")};
  auto id = writer->add_track({1000, avc});
  const Bytes sample = {9, 9, 9};
  for (std::uint32_t d : {1000u, 500u, 500u, 1000u, 200u}) {
    ASSERT_TRUE(writer->write_sample(*id, {sample, d, 0, true}).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());
  const Bytes file = sink.read(0, static_cast<std::size_t>(sink.length()));
  const auto top = walk_boxes(file);
  const BoxNode* stbl = find_box(top, "moov/trak/mdia/minf/stbl");
  // Chunks 3 and 4 both hold one sample, so they share the third entry and four chunks need three
  // entries.
  EXPECT_EQ(hex_of(stbl->child("stsc")->payload()),
            "00000000"
            "00000003"
            "000000010000000100000001"
            "000000020000000200000001"
            "000000030000000100000001");
  // Offsets are 48, 51, 57 and 60: each step is the chunk before it, 3 bytes per sample.
  EXPECT_EQ(hex_of(stbl->child("stco")->payload()),
            "00000000"
            "00000004"
            "00000030"
            "00000033"
            "00000039"
            "0000003c");
  EXPECT_EQ(hex_of(std::span(file).subspan(48, 15)), "090909090909090909090909090909");
}

// The composition offset turns non-zero only at the third sample, after two zero offsets have gone
// by. Those two must still appear in the table, because ctts assigns its runs to samples by
// counting from the first.
TEST(Mp4Writer, CompositionOffsetsCreateCttsLazily) {
  CountingSink sink;
  auto writer = Mp4Writer::start(sink, h264_file_settings());
  ASSERT_TRUE(writer.has_value());
  AvcTrackSettings avc{320, 240, hex_bytes("6742001eab"), hex_bytes("68ce3880")};
  auto id = writer->add_track({90000, avc});
  ASSERT_TRUE(id.has_value());
  const Bytes sample = {0, 0, 0, 1, 0x65};
  for (std::uint32_t offset : {0u, 0u, 3000u, 3000u, 0u}) {
    ASSERT_TRUE(writer->write_sample(*id, {sample, 3000, offset, offset == 0}).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());
  const Bytes file = sink.read(0, static_cast<std::size_t>(sink.length()));
  const auto top = walk_boxes(file);
  const BoxNode* stbl = find_box(top, "moov/trak/mdia/minf/stbl");
  EXPECT_EQ(stbl->child_types(), (Strings{"stsd", "stts", "ctts", "stss", "stsc", "stsz", "stco"}));
  // Five samples collapse into three runs of count and offset: 2 at 0, 2 at 3000 (0xbb8) and 1 at
  // 0.
  EXPECT_EQ(hex_of(stbl->child("ctts")->payload()),
            "00000000"
            "00000003"
            "0000000200000000"
            "0000000200000bb8"
            "0000000100000000");
  // A constant non-zero size gives the compact stsz.
  EXPECT_EQ(hex_of(stbl->child("stsz")->payload()),
            "00000000"
            "00000005"
            "00000005");
}

// Two samples push the total duration to 0xFFFFFFFF + 2 = 0x100000001, just past what a 32-bit
// field can hold. The track timescale of 1000 matches the movie's millisecond timescale, so all
// three headers must show the same number.
TEST(Mp4Writer, LongDurationsUseVersionOneHeaders) {
  CountingSink sink;
  auto writer = Mp4Writer::start(sink, h264_file_settings());
  AvcTrackSettings avc{320, 240, hex_bytes("6742001eab"), hex_bytes("68ce3880")};
  auto id = writer->add_track({1000, avc});
  const Bytes sample = {1, 2, 3};
  ASSERT_TRUE(writer->write_sample(*id, {sample, 0xFFFFFFFF, 0, true}).has_value());
  auto total = writer->write_sample(*id, {sample, 2, 0, false});
  ASSERT_TRUE(total.has_value());
  // write_sample returns the track's accumulated duration, not that of the sample just written.
  EXPECT_EQ(*total, 0x100000001u);
  ASSERT_TRUE(writer->finish().has_value());
  const Bytes file = sink.read(0, static_cast<std::size_t>(sink.length()));
  const auto top = walk_boxes(file);
  const BoxNode* mvhd = find_box(top, "moov/mvhd");
  const BoxNode* tkhd = find_box(top, "moov/trak/tkhd");
  const BoxNode* mdhd = find_box(top, "moov/trak/mdia/mdhd");
  // Version 1 widens two timestamps and the duration from 4 to 8 bytes, so each box is 12 bytes
  // larger than its version 0 form: 108, 92 and 32.
  EXPECT_EQ((std::vector<std::size_t>{mvhd->size, tkhd->size, mdhd->size}),
            (std::vector<std::size_t>{120, 104, 44}));
  EXPECT_EQ(mvhd->payload()[0], 1);
  EXPECT_EQ(be64(mvhd->payload(), 24), 0x100000001u);
  EXPECT_EQ(be64(tkhd->payload(), 28), 0x100000001u);
  EXPECT_EQ(be64(mdhd->payload(), 24), 0x100000001u);
}

// Writes `total` bytes of sample data for one track through the counting
// sink in samples of at most 64 MiB, each a chunk of its own.
void write_bulk(Mp4Writer& writer, std::uint32_t track, std::uint64_t total) {
  // One zero-filled block is shared by all calls, so samples of many gigabytes in total need a
  // single allocation.
  static const Bytes block(k64MiB, 0);
  while (total > 0) {
    const std::uint64_t n = std::min(total, k64MiB);
    // Each sample lasts one tick, so it fills a chunk of its own only when the track's timescale
    // is 1, as both callers set it.
    ASSERT_TRUE(writer.write_sample(track, {std::span(block).first(n), 1, 0, true}).has_value());
    total -= n;
  }
}

// The mdat size counts 16 bytes ahead of the samples, either as header plus `wide` or as one long
// header. The first case reaches exactly 0xFFFFFFFF and stays 32-bit. One byte more sets the size
// field to 1 and puts the real size, 0x100000000, in the 8 bytes that `wide` had occupied.
TEST(Mp4Writer, MdatSwitchesToLargesizeBeyondThirtyTwoBits) {
  struct Case {
    std::uint64_t sample_bytes;
    const char* header;
  };
  const Case cases[] = {
      {0xFFFFFFFFull - 16,
       "ffffffff6d646174"
       "0000000877696465"},
      {0x100000000ull - 16,
       "000000016d646174"
       "0000000100000000"},
  };
  for (const auto& c : cases) {
    CountingSink sink;
    auto writer = Mp4Writer::start(sink, h264_file_settings());
    AvcTrackSettings avc{320, 240, hex_bytes("6742001eab"), hex_bytes("68ce3880")};
    auto id = writer->add_track({1, avc});
    write_bulk(*writer, *id, c.sample_bytes);
    ASSERT_TRUE(writer->finish().has_value());
    EXPECT_EQ(hex_of(sink.read(32, 16)), c.header);
    const Bytes moov_bytes = sink.kept_box("moov");
    const auto moov = walk_boxes(moov_bytes);
    const BoxNode* stco = find_box(moov, "moov/trak/mdia/minf/stbl/stco");
    ASSERT_NE(stco, nullptr);
    // The long header uses up the reserved space, so chunk offsets already recorded stay right.
    EXPECT_EQ(be32(stco->payload(), 8), 48u);  // the first sample stays at 48
  }
}

// The offset width is chosen per track. The last video chunk starts at 48 + 63 * 64 MiB, below
// 2^32, so video keeps stco, while the audio starts beyond it and needs co64.
TEST(Mp4Writer, Co64OnlyForTheTrackThatNeedsIt) {
  CountingSink sink;
  auto writer = Mp4Writer::start(sink, h264_file_settings());
  AvcTrackSettings avc{320, 240, hex_bytes("6742001eab"), hex_bytes("68ce3880")};
  auto video = writer->add_track({1, avc});
  write_bulk(*writer, *video, 64 * k64MiB);  // chunks start below 2^32
  auto audio = writer->add_track({48000, AacTrackSettings{}});
  const Bytes frame(10, 1);
  // One frame is far less than a second, so this chunk is still open until finish writes it, after
  // all the video.
  ASSERT_TRUE(writer->write_sample(*audio, {frame, 1024, 0, true}).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  const Bytes moov_bytes = sink.kept_box("moov");
  const auto moov = walk_boxes(moov_bytes);
  const auto t = traks(*find_box(moov, "moov"));
  ASSERT_EQ(t.size(), 2u);
  EXPECT_NE(in(*t[0], "mdia/minf/stbl/stco"), nullptr);
  const BoxNode* co64 = in(*t[1], "mdia/minf/stbl/co64");
  ASSERT_NE(co64, nullptr);
  EXPECT_EQ(be64(co64->payload(), 8), 48u + 64 * k64MiB);
}

// Each case makes the sink fail in another phase. Offset 0 hits the file header; offset 60 lies
// past the 48 header bytes and inside the 39 bytes of video samples, so the message names the data
// instead.
TEST(H264Writer, OutputFailuresAreWriterErrors) {
  struct Case {
    std::uint64_t fail_at;
    const char* display;
  };
  const Case cases[] = {
      {0, "MP4 writer error: failed to write the MP4 header: No space left on device"},
      {60, "MP4 writer error: failed to write MP4 data: No space left on device"},
  };
  for (const auto& c : cases) {
    CountingSink sink;
    sink.fail_at = c.fail_at;
    auto written = write_h264_mp4(small_stream(3), {}, sink);
    ASSERT_FALSE(written.has_value()) << c.fail_at;
    EXPECT_EQ(written.error().display(), c.display);
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
