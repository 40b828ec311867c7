/*
 * Checks the MP4 files that write_hevc_mp4 produces from small hand-made streams. Helpers build
 * access units, a stub stream and audio tracks; a CountingSink takes the output, and walk_boxes
 * turns it into a tree whose fields are read at fixed payload offsets. Sample data follows a
 * 32-byte ftyp and an 8-byte mdat header, so it starts at offset 40, and moov comes last. Further
 * tests drive HevcMp4Writer and build_moov directly and provoke size limits and write errors.
 */
#include "app/src/adapters/recording/muxer/hevc_writer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/muxer/tests/test_support.h"

namespace torvex::adapters::recording::muxer {
namespace {

using test::be32;
using test::BoxNode;
using test::CountingSink;
using test::find_box;
using test::hex_bytes;
using test::hex_of;
using test::walk_boxes;

using Strings = std::vector<std::string>;
using Tracks = std::vector<ClipAudioTrack>;

constexpr std::size_t k64MiB = 64u << 20;

// Each string is one NAL unit in hex, without a start code or length prefix; the writer adds the
// 4-byte length.
AccessUnit access_unit(std::vector<std::string> nals, std::uint32_t duration, bool sync) {
  AccessUnit au;
  for (const auto& n : nals) au.nal_units.push_back(NalUnit::copy_of(hex_bytes(n)));
  au.duration = duration;
  au.is_sync = sync;
  return au;
}

// Four units of 3000 ticks at 90 kHz. The parameter sets are three-byte stubs, enough to recognise
// them in hvcC but too short to hold a real profile and level.
ParsedHevcStream hevc_stream() {
  ParsedHevcStream s;
  s.vps = NalUnit::copy_of(hex_bytes("4001aa"));
  s.sps = NalUnit::copy_of(hex_bytes("4201bb"));
  s.pps = NalUnit::copy_of(hex_bytes("4401cc"));
  s.width = 320;
  s.height = 240;
  s.timescale = 90000;
  // Parameter sets and the delimiter stay out of the samples; a one-byte
  // unit stays in.
  s.access_units.push_back(
      access_unit({"4601", "4001aa", "4201bb", "4401cc", "2601af", "7f"}, 3000, true));
  s.access_units.push_back(access_unit({"0201b0"}, 3000, false));
  s.access_units.push_back(access_unit({"4001aa", "4401cc"}, 3000, false));  // nothing kept
  s.access_units.push_back(access_unit({"0201b1"}, 3000, true));
  return s;
}

// Frame i holds six bytes of 0xA0 + i and starts at i * 1024, so frames can be told apart in the
// file. Zero frames give a track without samples, which the writer is expected to leave out.
ClipAudioTrack audio_track(std::string id, std::size_t frames, std::uint32_t rate = 48000,
                           std::uint16_t channels = 2) {
  ClipAudioTrack t;
  t.id = std::move(id);
  t.label = t.id;
  t.sample_rate = rate;
  t.channel_count = channels;
  for (std::size_t i = 0; i < frames; ++i) {
    t.samples.push_back(
        {std::make_shared<const Bytes>(6, static_cast<std::uint8_t>(0xA0 + i)), i * 1024, 1024});
  }
  return t;
}

Bytes written_bytes(const CountingSink& sink) {
  return sink.read(0, static_cast<std::size_t>(sink.length()));
}

TEST(HevcWriter, FileLayoutAndBoxes) {
  CountingSink sink;
  auto written = write_hevc_mp4(
      hevc_stream(),
      Tracks{audio_track("mixed", 2), audio_track("none", 0), audio_track("mic", 1, 44100, 1)},
      sink);
  ASSERT_TRUE(written.has_value()) << written.error().display();
  const Bytes file = written_bytes(sink);
  EXPECT_EQ(hex_of(std::span(file).first(32)),
            "0000002066747970"
            "69736f6d00000200"
            "69736f6d69736f32"
            "687663316d703431");
  // Samples: 4+3 and 4+1, 4+3, nothing, 4+3 = 26 video bytes, then 12 + 6 audio.
  EXPECT_EQ(be32(file, 32), 8u + 26 + 18);
  // The first sample is two length-prefixed units, 00000003 2601af and 00000001 7f, 12 bytes in
  // all. The delimiter and parameter sets ahead of them are gone.
  EXPECT_EQ(hex_of(std::span(file).subspan(40, 12)), "000000032601af000000017f");

  const auto top = walk_boxes(file);
  EXPECT_EQ((Strings{top[0].type, top[1].type, top[2].type}), (Strings{"ftyp", "mdat", "moov"}));
  const BoxNode& moov = top[2];
  EXPECT_EQ(moov.child_types(), (Strings{"mvhd", "trak", "trak", "trak"}));
  const BoxNode* mvhd = moov.child("mvhd");
  EXPECT_EQ(mvhd->size, 108u);
  // Payload offsets count from after the 8-byte box header, so version and flags are at 0 and the
  // duration is at 16. The video takes 4 * 3000 = 12000 ticks, including the unit that kept no
  // bytes, and as the longest track it sets the movie duration.
  EXPECT_EQ(be32(mvhd->payload(), 16), 133u);  // 12000/90 ms video; audio 2048/48 = 42 ms
  EXPECT_EQ(be32(mvhd->payload(), 96), 4u);    // next_track_ID = audio plans + 2

  const BoxNode* video = &moov.children[1];
  const BoxNode* tkhd = video->child("tkhd");
  EXPECT_EQ(tkhd->size, 92u);
  EXPECT_EQ(be32(tkhd->payload(), 0), 7u);  // version 0, flags 7
  EXPECT_EQ(tkhd->payload()[36], 0);        // video volume 0
  EXPECT_EQ(moov.children[2].child("tkhd")->payload()[36], 1);
  // Track IDs stay consecutive: video 1, "mixed" 2, "mic" 3. Offset 12 is the track ID in a
  // version 0 tkhd.
  EXPECT_EQ(be32(moov.children[3].child("tkhd")->payload(), 12), 3u);  // the empty track took no ID

  const BoxNode* hdlr = find_box(video->children, "mdia/hdlr");
  // 8 header bytes, 24 bytes of fixed fields, then the 12-letter name with its terminating zero:
  // 45.
  EXPECT_EQ(hdlr->size, 45u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hdlr->payload().data() + 24), 12),
            "VideoHandler");
  const BoxNode* sound = find_box(moov.children[2].children, "mdia/hdlr");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sound->payload().data() + 24), 12),
            "SoundHandler");

  const BoxNode* stbl = find_box(video->children, "mdia/minf/stbl");
  // Only the video table has stss, because its samples are not all sync samples; the audio tables
  // go without it.
  EXPECT_EQ(stbl->child_types(), (Strings{"stsd", "stts", "stsc", "stsz", "stco", "stss"}));
  EXPECT_EQ(find_box(moov.children[2].children, "mdia/minf/stbl")->child_types(),
            (Strings{"stsd", "stts", "stsc", "stsz", "stco"}));
  // Sample size 0 means that sizes are listed one by one. There are four: 12, 7, 0, 7. The unit
  // with nothing kept stays as an empty sample, which preserves its duration and the numbering of
  // later samples.
  EXPECT_EQ(hex_of(stbl->child("stsz")->payload()),
            "00000000"
            "00000000"
            "00000004"
            "0000000c"
            "00000007"
            "00000000"
            "00000007");
  // One run: from chunk 1 on, 4 samples per chunk, sample description 1. Each track is a single
  // chunk, so stco needs one offset.
  EXPECT_EQ(hex_of(stbl->child("stsc")->payload()),
            "00000000"
            "00000001"
            "00000001"
            "00000004"
            "00000001");
  // Sync sample numbers start at 1, and the empty third sample still counts, so the last unit is
  // number 4.
  EXPECT_EQ(hex_of(stbl->child("stss")->payload()),
            "00000000"
            "00000002"
            "00000001"
            "00000004");
  // Chunks lie one after another in mdat: video at 40, the first audio track at 40 + 26 = 66, the
  // second at 66 + 12 = 78.
  EXPECT_EQ(be32(stbl->child("stco")->payload(), 8), 40u);
  EXPECT_EQ(be32(find_box(moov.children[2].children, "mdia/minf/stbl/stco")->payload(), 8), 66u);
  EXPECT_EQ(be32(find_box(moov.children[3].children, "mdia/minf/stbl/stco")->payload(), 8), 78u);

  const BoxNode* hvcc = find_box(stbl->children, "stsd/hvc1/hvcC");
  ASSERT_NE(hvcc, nullptr);
  // The stub SPS has a single byte after its header, so the level byte 78 cannot come from it. The
  // tail holds one array per parameter set, each with a count of 1, a 16-bit length of 3 and the
  // unit itself.
  EXPECT_EQ(hex_of(hvcc->payload()),
            "01"
            "01"
            "00000000"
            "000000000000"
            "78"
            "f000"
            "fc"
            "fd"
            "f8"
            "f8"
            "0000"
            "0f"
            "03"
            "a0"
            "0001"
            "0003"
            "4001aa"
            "a1"
            "0001"
            "0003"
            "4201bb"
            "a2"
            "0001"
            "0003"
            "4401cc");

  const BoxNode* esds = find_box(moov.children[2].children, "mdia/minf/stbl/stsd/mp4a/esds");
  // The first 4 payload bytes, version and flags, are skipped, so the comparison starts at the
  // outer descriptor.
  EXPECT_EQ(hex_of(esds->payload().subspan(4)),
            "031900010004114015000000000271000002710005021190060102");
  // 44.1 kHz mono: frequency index 4, one channel, its own rate in mp4a.
  const BoxNode* mono = find_box(moov.children[3].children, "mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(hex_of(mono->payload().subspan(16, 12)),
            "00010010"
            "00000000"
            "ac440000");
  // The codec configuration follows 22 bytes of descriptors, after the 4 bytes of version and
  // flags.
  EXPECT_EQ(hex_of(find_box(mono->children, "esds")->payload().subspan(4 + 22, 2)), "1208");
}

TEST(HevcWriter, FieldCapsAndDefaults) {
  ParsedHevcStream s = hevc_stream();
  s.width = 70000;
  s.height = 65536;
  s.timescale = 0;
  // Two maximal durations add up to more than 32 bits, so the total has to be capped and must not
  // wrap around.
  s.access_units = {access_unit({"2601af"}, 0xFFFFFFFF, true),
                    access_unit({"0201b0"}, 0xFFFFFFFF, false)};
  CountingSink sink;
  ASSERT_TRUE(write_hevc_mp4(s, Tracks{audio_track("hi", 1, 96000)}, sink).has_value());
  const Bytes file = written_bytes(sink);
  const auto top = walk_boxes(file);
  const BoxNode* moov = find_box(top, "moov");
  // Durations beyond 32 bits are capped in version-0 boxes.
  EXPECT_EQ(be32(moov->child("mvhd")->payload(), 16), 0xFFFFFFFFu);
  const BoxNode& video = moov->children[1];
  // 92 bytes is the size of a version 0 tkhd, and 32 below that of a version 0 mdhd. The 64-bit
  // layouts would be larger, so the sizes prove that no switch to version 1 took place.
  EXPECT_EQ(video.child("tkhd")->size, 92u);
  EXPECT_EQ(be32(video.child("tkhd")->payload(), 20), 0xFFFFFFFFu);
  // tkhd stores width and height as 16.16 fixed point, so the integer part ends at 65535. Both
  // 70000 and 65536 must come out as that; 65536 truncated to 16 bits would be 0.
  EXPECT_EQ(be32(video.child("tkhd")->payload(), 76), 65535u << 16);
  EXPECT_EQ(be32(video.child("tkhd")->payload(), 80), 65535u << 16);
  const BoxNode* mdhd = find_box(video.children, "mdia/mdhd");
  EXPECT_EQ(mdhd->size, 32u);
  EXPECT_EQ(be32(mdhd->payload(), 12), 1u);  // timescale 0 written as 1
  EXPECT_EQ(be32(mdhd->payload(), 16), 0xFFFFFFFFu);
  const BoxNode* hvc1 = find_box(video.children, "mdia/minf/stbl/stsd/hvc1");
  EXPECT_EQ(hex_of(hvc1->payload().subspan(24, 4)), "ffffffff");
  const BoxNode* mp4a = find_box(moov->children[2].children, "mdia/minf/stbl/stsd/mp4a");
  EXPECT_EQ(hex_of(mp4a->payload().subspan(24, 4)), "ffff0000");  // 96 kHz capped at 65535
  // The media timescale is a 32-bit field and keeps the true rate, unlike the 16-bit integer part
  // in mp4a.
  EXPECT_EQ(be32(find_box(moov->children[2].children, "mdia/mdhd")->payload(), 12), 96000u);
}

TEST(HevcWriter, NoAudioMeansOneTrack) {
  CountingSink sink;
  ASSERT_TRUE(write_hevc_mp4(hevc_stream(), {}, sink).has_value());
  const Bytes file = written_bytes(sink);
  const auto top = walk_boxes(file);
  const BoxNode* moov = find_box(top, "moov");
  EXPECT_EQ(moov->child_types(), (Strings{"mvhd", "trak"}));
  EXPECT_EQ(be32(moov->child("mvhd")->payload(), 96), 2u);
}

// Access units whose kept bytes add up to `total`, sharing one 64 MiB block.
std::vector<AccessUnit> bulk_units(std::uint64_t total) {
  // The units share this one allocation, so a stream of nearly 4 GiB needs just 64 MiB of memory.
  static const auto block = std::make_shared<const Bytes>(k64MiB, 0);
  std::vector<AccessUnit> out;
  while (total > 0) {
    const std::uint64_t take = std::min<std::uint64_t>(total, k64MiB);
    AccessUnit au;
    // Each share includes the 4-byte length prefix, so the unit itself is 4 bytes shorter. The
    // last share must therefore be at least 4 bytes; for 0xFFFFFFF7 it is 0x3FFFFF7 after 63 full
    // blocks.
    au.nal_units.push_back(NalUnit{block, 0, static_cast<std::size_t>(take - 4)});
    au.duration = 3000;
    au.is_sync = out.empty();
    out.push_back(std::move(au));
    total -= take;
  }
  return out;
}

TEST(HevcWriter, SizeLimitsOfThirtyTwoBitBoxes) {
  struct Case {
    const char* name;
    std::uint64_t video_bytes;
    std::size_t audio_frames;
    ParsedHevcStream stream;
    std::string error;  // empty: written
    std::uint64_t bytes_left;
  };
  ParsedHevcStream big_set = hevc_stream();
  big_set.pps = NalUnit::copy_of(Bytes(65536, 0x44));
  std::vector<Case> cases;
  // The box size counts its own 8-byte header: 0xFFFFFFF7 + 8 = 0xFFFFFFFF, the largest size a
  // 32-bit field can hold.
  cases.push_back(
      {"0xFFFFFFF7 sample bytes fill the 32-bit mdat", 0xFFFFFFF7, 0, hevc_stream(), "", 0});
  // One byte more gives 2^32. The refusal comes before the mdat header, so only the 32 bytes of
  // ftyp are in the sink.
  cases.push_back({"0xFFFFFFF8 needs a largesize", 0xFFFFFFF8, 0, hevc_stream(),
                   "invalid HEVC elementary stream: HEVC MP4 mdat requires a 64-bit largesize box; "
                   "current muxer only writes 32-bit boxes",
                   32});
  // mdat still fits, at 8 + 0xFFFFFFF0 + 6 = 0xFFFFFFFE, but the audio chunk starts at 40 +
  // 0xFFFFFFF0, beyond 32 bits. The error appears once the media has been written, as the
  // remaining length shows.
  cases.push_back({"an audio chunk beyond 4 GiB needs co64", 0xFFFFFFF0, 1, hevc_stream(),
                   "invalid HEVC elementary stream: HEVC MP4 chunk offset requires a co64 box; "
                   "current muxer only writes stco",
                   40 + 0xFFFFFFF0ull + 6});
  // The 65536-byte PPS is one byte past the largest 16-bit length. This too fails after the media,
  // when hvcC is built.
  cases.push_back({"a parameter set beyond 16-bit lengths", 100, 0, big_set,
                   "invalid HEVC elementary stream: HEVC parameter set is too large for hvcC",
                   40 + 100});
  for (auto& c : cases) {
    c.stream.access_units = bulk_units(c.video_bytes);
    CountingSink sink;
    auto written = write_hevc_mp4(c.stream, Tracks{audio_track("a", c.audio_frames)}, sink);
    if (c.error.empty()) {
      ASSERT_TRUE(written.has_value()) << c.name << ": " << written.error().display();
      EXPECT_EQ(hex_of(sink.read(32, 8)), "ffffffff6d646174") << c.name;
      const Bytes moov_bytes = sink.kept_box("moov");
      const auto moov = walk_boxes(moov_bytes);
      EXPECT_EQ(be32(find_box(moov, "moov/trak/mdia/minf/stbl/stco")->payload(), 8), 40u);
    } else {
      ASSERT_FALSE(written.has_value()) << c.name;
      EXPECT_EQ(written.error().display(), c.error) << c.name;
      EXPECT_EQ(sink.length(), c.bytes_left) << c.name;
    }
  }
}

TEST(HevcWriter, WriteFailuresAreIoErrors) {
  // In this file 0 is the start of ftyp, 40 the first video byte, and 70 lies inside the audio
  // that starts at 66.
  for (std::uint64_t fail_at : {0ull, 40ull, 70ull}) {
    CountingSink sink;
    sink.fail_at = fail_at;
    // Under 1 MiB everything sits in the buffer until the final flush.
    auto written = write_hevc_mp4(hevc_stream(), Tracks{audio_track("mixed", 2)}, sink);
    ASSERT_FALSE(written.has_value()) << fail_at;
    EXPECT_EQ(written.error().display(), "I/O error: No space left on device");
  }
}

TEST(HevcWriter, AccessUnitsMustMatchTheirPlannedSizes) {
  // The mdat header is written from the planned sizes; a picture that reads
  // differently later (its segment changed on disk) cannot be written.
  MuxTrackPlan plan;
  plan.timescale = 90000;
  // The planned sizes include the length prefix: 4 + 3 = 7. The second unit below has four bytes
  // and comes to 8, so it is rejected.
  plan.samples = {{7, 3000, true}, {7, 3000, false}};
  CountingSink sink;
  auto writer = HevcMp4Writer::begin(sink, plan, {});
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE((*writer)->write_access_unit(access_unit({"2601af"}, 3000, true)).has_value());
  auto changed = (*writer)->write_access_unit(access_unit({"0201b0b1"}, 3000, false));
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().display(), "I/O error: segment changed while the clip was written");
  // One of the two planned samples was accepted, so the file cannot be completed and finish has to
  // fail as well.
  auto missing = (*writer)->finish(320, 240, hex_bytes("4001aa"), hex_bytes("4201bb"),
                                   hex_bytes("4401cc"), HevcProfileFacts{});
  ASSERT_FALSE(missing.has_value());
}

TEST(HevcWriter, BuildMoovIsUsableOnItsOwn) {
  MuxTrackPlan video;
  video.track_id = 1;
  video.timescale = 90000;
  video.samples = {{10, 3000, true}, {5, 3000, false}};
  video.duration = 6000;
  video.chunk_offset = 40;
  // The caller supplies the movie duration in milliseconds: 6000 ticks at 90 kHz are 66.7, passed
  // as 66. The chunk offset comes ready-made in the plan as well.
  auto moov = build_moov(66, video, {}, 320, 240, hex_bytes("4001aa"), hex_bytes("4201bb"),
                         hex_bytes("4401cc"), HevcProfileFacts{});
  ASSERT_TRUE(moov.has_value());
  const auto top = walk_boxes(*moov);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].size, moov->size());
  EXPECT_EQ(be32(top[0].child("mvhd")->payload(), 16), 66u);
  // The size field covers the header: 8 + 2 payload bytes = 0x0a.
  EXPECT_EQ(hex_of(make_box("free", Bytes{1, 2})),
            "0000000a6672656501"
            "02");
  EXPECT_EQ(hevc_ftyp_box().size(), 32u);
}

}  // namespace
}  // namespace torvex::adapters::recording::muxer
