/*
 * Runs NVENC encode sessions against a simulated runtime and checks their output, limits and
 * failures. A test opens a session, feeds it numbered frames, then cuts a memory segment or
 * finishes the session, and judges the resulting bytes by decoding them, probing them or comparing
 * them. An installed script makes chosen runtime calls fail or run slowly and stays in force until
 * another replaces it, so tests put the default script back before they expect success again.
 * Runtime counters are compared with an earlier reading, not with zero.
 */
#include "app/src/adapters/recording/nvenc/nvenc_session.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "app/src/adapters/recording/native_encoder/annexb.h"
#include "app/src/adapters/recording/nvenc/tests/nvenc_fixture.h"
#include "nvenc/api.h"

// libx265 keeps a few small blocks of its encoder past x265_encoder_close;
// they are the library's, not ours, so the leak check skips them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace torvex::adapters::recording::nvenc {
namespace {

using native_encoder::Bytes;
using testing::NvencMachine;
namespace simrt = platform::sim::runtimes;

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 180;

class NvencSessionTest : public NvencMachine {
 protected:
  // Storage 1 writes the segment to the file at the given path; storage 0 keeps it in memory and
  // returns its bytes. The 60 and the 2 together set the key frame distance: 60 frames per second
  // for 2 seconds make a group of 120 pictures. Codec 1 is H.264 and 2 is HEVC.
  NvencSessionSettings settings(std::uint8_t storage, std::uint8_t codec = 1,
                                const std::string& name = "segment.h264") {
    return NvencSessionSettings{path(name), kWidth, kHeight, 60, 2'000'000, 2, storage, codec};
  }

  // Uses EXPECT because a fatal assertion cannot sit in a function that returns a value. A failed
  // open therefore comes back as null, and the caller has to check for it before using the
  // session.
  std::unique_ptr<NvencSession> open(const NvencSessionSettings& s) {
    auto session = NvencSession::open(s, *device_);
    EXPECT_TRUE(session) << (session ? "" : session.error().display());
    return session ? std::move(*session) : nullptr;
  }

  // The fatal assertion leaves only this helper, so after a failed frame the calling test still
  // runs on. A test that encodes in several steps passes the running frame number as the start,
  // which keeps the pictures numbered as one continuous stream.
  void encode(NvencSession& session, std::uint64_t from, std::uint64_t count) {
    for (std::uint64_t i = from; i < from + count; ++i) {
      auto encoded = session.encode_frame(frame(kWidth, kHeight, i));
      ASSERT_TRUE(encoded) << encoded.error().display();
    }
  }
};

TEST_F(NvencSessionTest, DiskSegmentHasTheGroupOfPicturesAndColourSignalling) {
  struct Case {
    std::uint8_t codec;
    std::string name;
  };
  for (const Case& c : {Case{1, "one.h264"}, Case{2, "one.h265"}}) {
    SCOPED_TRACE(c.name);
    auto session = open(settings(1, c.codec, c.name));
    ASSERT_TRUE(session);
    // With groups of 120 pictures, 300 frames hold two full groups and 60 pictures of a third, so
    // key frames are due at 0, 120 and 240; the next would be 360, past the end.
    encode(*session, 0, 300);
    auto finished = NvencSession::finish(std::move(session));
    ASSERT_TRUE(finished) << finished.error().display();
    // A disk segment hands back no bytes, since its content is already in the file.
    EXPECT_FALSE(finished->bytes);
    EXPECT_EQ(finished->info.file_extension, c.codec == 1 ? "h264" : "h265");

    EXPECT_EQ(decoded_frames(path(c.name)), 300);
    EXPECT_EQ(key_frames(path(c.name)), (std::vector<int>{0, 120, 240}));
    // This output format prints one key=value pair per line without section wrappers, so each
    // property can be looked up as plain text whatever order the lines come in.
    auto colour =
        run(fmt::format("ffprobe -v error -select_streams v:0 -show_entries "
                        "stream=color_range,color_space,color_primaries,color_transfer -of "
                        "default=noprint_wrappers=1 '{}'",
                        path(c.name).string()));
    EXPECT_NE(colour.find("color_range=tv"), std::string::npos) << colour;
    EXPECT_NE(colour.find("color_space=bt709"), std::string::npos) << colour;
    EXPECT_NE(colour.find("color_primaries=bt709"), std::string::npos) << colour;
    // Only the transfer curve differs from BT.709: iec61966-2-1 is the sRGB curve, while matrix
    // and primaries stay BT.709. A player that took all three to be BT.709 would show other tones.
    EXPECT_NE(colour.find("color_transfer=iec61966-2-1"), std::string::npos) << colour;
  }
}

TEST_F(NvencSessionTest, MemoryCutsDecodeAloneAndNeverStartWithAPPicture) {
  for (std::uint8_t codec : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(codec);
    auto session = open(settings(0, codec));
    ASSERT_TRUE(session);
    // Cuts off the group boundaries: each cut after the first starts with
    // the IDR the previous cut asked for.
    const std::array<std::uint64_t, 3> lengths{50, 70, 45};
    // Runs on across the cuts, so the segments start at frames 0, 50 and 120 of one session.
    std::uint64_t next = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      encode(*session, next, lengths[i]);
      next += lengths[i];
      auto cut = nvenc_finish_ram_segment(*session);
      ASSERT_TRUE(cut) << cut.error().display();
      // The result has two layers: the outer one says whether the cut failed, the inner one
      // whether there was anything to cut. Both are needed before the bytes may be read.
      ASSERT_TRUE(*cut);
      auto file = path(fmt::format("cut{}.{}", i, codec == 1 ? "h264" : "h265"));
      write_file(file, *(*cut)->bytes);
      // Each cut is decoded from a file of its own. If its first pictures referred to the previous
      // cut, they could not be decoded and the count would fall short of the length encoded.
      EXPECT_EQ(decoded_frames(file), static_cast<int>(lengths[i]));
      auto keys = key_frames(file);
      ASSERT_FALSE(keys.empty());
      EXPECT_EQ(keys.front(), 0);
    }
    // No frame has arrived since the last cut, so this one succeeds with an empty inner value.
    // Callers must not take that for an error.
    auto empty = nvenc_finish_ram_segment(*session);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
  }
}

TEST_F(NvencSessionTest, CutRightAfterAnIdrKeepsItsBytes) {
  auto session = open(settings(0));
  ASSERT_TRUE(session);
  encode(*session, 0, 1);
  // The first picture is an IDR carrying its parameter sets already.
  auto cut = nvenc_finish_ram_segment(*session);
  ASSERT_TRUE(cut && *cut);
  const auto& bytes = *(*cut)->bytes;
  EXPECT_TRUE(native_encoder::h264_has_parameter_sets(bytes));
  auto units = native_encoder::split_nal_units(bytes);
  // Guards the access to the first unit and its first byte below.
  ASSERT_FALSE(units.empty());
  // In H.264 the low five bits of a unit's first byte are its type, and 7 is a sequence parameter
  // set. A byte of 0x67, for example, gives 0x67 & 0x1F = 7. HEVC keeps its type in other bits, so
  // this check holds for H.264 only.
  EXPECT_EQ(units.front()[0] & 0x1F, 7) << "starts with the encoder's own SPS";
  // Exactly one parameter set shows that the cut did not put a second copy in front of the one the
  // encoder had already written.
  EXPECT_EQ(std::count_if(units.begin(), units.end(), [](Bytes u) { return (u[0] & 0x1F) == 7; }),
            1);
}

TEST_F(NvencSessionTest, ABufferStartingWithAPPictureIsRefused) {
  auto session = open(settings(0));
  ASSERT_TRUE(session);
  encode(*session, 0, 2);
  // This cut succeeds and asks for an IDR as the next picture, which is the request the failing
  // frame below uses up.
  ASSERT_TRUE(nvenc_finish_ram_segment(*session));
  // The picture that should have been the IDR fails at its map, so the
  // next segment's bytes begin with a P picture.
  simrt::NvencScript failing;
  failing.map = kNvencErrMapFailed;
  script(failing);
  ASSERT_FALSE(session->encode_frame(frame(kWidth, kHeight, 2)));
  // With the default script back, frames 3 and 4 encode normally. The encode calls report nothing
  // wrong with the segment; the missing IDR comes to light only at the cut.
  script({});
  encode(*session, 3, 2);
  auto cut = nvenc_finish_ram_segment(*session);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().display(),
            "NVENC H264 RAM segment is not independently decodable: first video access unit is "
            "not an IDR");
}

TEST_F(NvencSessionTest, AFourthTextureEvictsTheOldestRegistration) {
  // Taken before the session exists, as the mark that the live counts must return to after its
  // release. The second reading, after the open, is the base for counting registrations.
  auto start = counters();
  auto session = open(settings(0));
  ASSERT_TRUE(session);
  auto before = counters();
  // Holding all four textures keeps them distinct objects and lets the same ones be presented
  // again later.
  std::vector<std::shared_ptr<platform::d3d11::Texture2D>> textures;
  for (int i = 0; i < 4; ++i) textures.push_back(frame(kWidth, kHeight, i));
  for (const auto& texture : textures) ASSERT_TRUE(session->encode_frame(texture));
  EXPECT_EQ(counters().registrations_made - before.registrations_made, 4);
  // Four registrations were made but three are kept, so the fourth texture pushed out texture 0
  // and left 1, 2 and 3.
  EXPECT_EQ(session->registered_inputs(), 3u);
  // Presented again: the second is still registered, the first was evicted.
  ASSERT_TRUE(session->encode_frame(textures[3]));
  // Texture 3 is still registered, so showing it again leaves the total at 4. Texture 0 has to be
  // registered anew, which makes 5, while another entry gives way and the live number stays at 3.
  EXPECT_EQ(counters().registrations_made - before.registrations_made, 4);
  ASSERT_TRUE(session->encode_frame(textures[0]));
  EXPECT_EQ(counters().registrations_made - before.registrations_made, 5);
  EXPECT_EQ(counters().registrations_live - before.registrations_live, 3);
  session.reset();
  // Releasing the session must give back registrations, bitstream buffers and the encoder alike; a
  // leftover would show as a count above the starting one.
  EXPECT_EQ(counters().registrations_live, start.registrations_live);
  EXPECT_EQ(counters().bitstream_buffers_live, start.bitstream_buffers_live);
  EXPECT_EQ(counters().live_encoders, start.live_encoders);
}

TEST_F(NvencSessionTest, FinishWithoutFramesSendsNoEndOfStream) {
  for (std::uint8_t storage : {std::uint8_t{0}, std::uint8_t{1}}) {
    SCOPED_TRACE(storage);
    auto session = open(settings(storage));
    ASSERT_TRUE(session);
    // Read for each storage kind, because the counter carries on from session to session.
    auto eos_before = counters().end_of_stream_pictures;
    auto finished = NvencSession::finish(std::move(session));
    ASSERT_TRUE(finished);
    EXPECT_EQ(counters().end_of_stream_pictures, eos_before);
    if (storage == 1) {
      EXPECT_FALSE(finished->bytes);
      // The file exists as soon as the session is open, so finishing without frames leaves it
      // there with no content.
      EXPECT_EQ(std::filesystem::file_size(path("segment.h264")), 0u);
    } else {
      // Memory storage still returns a byte buffer here, only an empty one; its presence tells
      // memory from disk, not whether frames were written.
      ASSERT_TRUE(finished->bytes);
      EXPECT_TRUE(finished->bytes->empty());
    }
  }
  auto session = open(settings(0));
  encode(*session, 0, 1);
  auto eos_before = counters().end_of_stream_pictures;
  ASSERT_TRUE(NvencSession::finish(std::move(session)));
  // One encoded frame is enough to make the end of stream necessary, and it is sent exactly once.
  EXPECT_EQ(counters().end_of_stream_pictures, eos_before + 1);
}

// Bitstream buffers belong to the encoder that created them, so they must be destroyed while it
// still exists. The order of the two printed lines is the proof; capture starts after the encode
// so that only the teardown is compared.
TEST_F(NvencSessionTest, ReleaseDropsTheEncoderLast) {
  auto session = open(settings(0));
  encode(*session, 0, 1);
  ::testing::internal::CaptureStdout();
  session.reset();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Dropping bitstream buffer\nDropping encoder, this should happen last\n");
}

TEST_F(NvencSessionTest, MemoryStorageReservesTheExpectedSegment) {
  struct Case {
    std::uint32_t bitrate;
    std::uint32_t seconds;
    std::size_t reserved;
  };
  // The reservation is bitrate times seconds, divided by 8 for bytes: 6,000,000 * 2 / 8 =
  // 1,500,000. A length of 0 seconds reserves as much as one second, 6,000,000 / 8 = 750,000,
  // rather than nothing.
  for (const Case& c : {Case{6'000'000, 2, 1'500'000}, Case{6'000'000, 0, 750'000}}) {
    auto s = settings(0);
    s.bitrate = c.bitrate;
    s.segment_seconds = c.seconds;
    auto session = open(s);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->reserved_bytes(), c.reserved);
  }
}

TEST_F(NvencSessionTest, OpenFailuresCarryTheirTexts) {
  struct Case {
    std::string what;
    simrt::NvencScript script;
    std::uint8_t codec;
    std::string text;
  };
  // Builds a script that differs from the default in one setting, so each case fails at just the
  // step it names.
  auto with = [](auto change) {
    simrt::NvencScript s;
    change(s);
    return s;
  };
  // Codec 0 is handled as H.264, as the text of the "auto is h264" case shows. Codec 3 is refused
  // with UnsupportedParam even though that script lists av1 among the driver's codecs.
  const std::vector<Case> cases = {
      {"open", with([](auto& s) { s.open_session = kNvencErrOutOfMemory; }), 1,
       "NVENC API error: OutOfMemory"},
      {"no handle", with([](auto& s) { s.open_without_encoder = true; }), 1,
       "NVENC runtime error: nvEncOpenEncodeSessionEx succeeded without an encoder handle"},
      {"guid list", with([](auto& s) { s.guids = kNvencErrGeneric; }), 1,
       "NVENC API error: Generic"},
      {"no hevc", with([](auto& s) { s.codecs = {"h264"}; }), 2,
       "NVENC runtime error: NVIDIA driver reports no HEVC/H.265 encode support"},
      {"no p3", with([](auto& s) { s.presets = {"other"}; }), 1,
       "NVENC runtime error: NVIDIA driver reports no P3 low-latency preset support for H.264"},
      {"auto is h264", with([](auto& s) { s.presets = {}; }), 0,
       "NVENC runtime error: NVIDIA driver reports no P3 low-latency preset support for H.264"},
      {"preset list", with([](auto& s) { s.preset_guids = kNvencErrInvalidParam; }), 1,
       "NVENC API error: InvalidParam"},
      {"preset config", with([](auto& s) { s.preset_config = kNvencErrUnsupportedParam; }), 1,
       "NVENC API error: UnsupportedParam"},
      {"initialize", with([](auto& s) { s.initialize = kNvencErrInvalidDevice; }), 1,
       "NVENC API error: InvalidDevice"},
      {"av1", with([](auto& s) { s.codecs = {"h264", "av1"}; }), 3,
       "NVENC API error: UnsupportedParam"},
      {"bitstream", with([](auto& s) { s.create_bitstream = kNvencErrOutOfMemory; }), 1,
       "NVENC API error: OutOfMemory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    script(c.script);
    auto live = counters().live_encoders;
    auto file = path("failed-" + c.what);
    // Calls the session directly, since the fixture's own open would record the expected failure
    // as a test failure.
    auto opened = NvencSession::open(settings(1, c.codec, "failed-" + c.what), *device_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.text);
    EXPECT_EQ(counters().live_encoders, live) << "nothing stays open";
    // A failed open leaves its empty file behind, even when the very first runtime call is the one
    // that fails. Whoever opens a disk session has to reckon with that file.
    EXPECT_TRUE(std::filesystem::exists(file) && std::filesystem::file_size(file) == 0);
  }
}

TEST_F(NvencSessionTest, EncodeFailuresCarryTheirTexts) {
  struct Case {
    std::string what;
    simrt::NvencScript script;
    std::string text;
    std::string out;
  };
  // The session encodes two pictures before the script is installed, so the refused one is number
  // 2, counting from 0. This is the one case whose runtime supplies an error text, and the session
  // is expected to print it in quotes on standard output.
  simrt::NvencScript encode_at_two;
  encode_at_two.encode = kNvencErrEncoderBusy;
  encode_at_two.encode_at = 2;
  encode_at_two.encode_error = "picture 2 refused";
  simrt::NvencScript reg;
  reg.register_resource = kNvencErrResourceRegisterFailed;
  simrt::NvencScript lock;
  lock.lock = kNvencErrLockBusy;
  const std::vector<Case> cases = {
      {"encode at 2", encode_at_two, "NVENC API error: EncoderBusy", "\"picture 2 refused\"\n"},
      {"register", reg, "NVENC API error: ResourceRegisterFailed", ""},
      {"lock", lock, "NVENC API error: LockBusy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = open(settings(0));
    ASSERT_TRUE(session);
    encode(*session, 0, 2);
    script(c.script);
    ::testing::internal::CaptureStdout();
    // The register case depends on this being a texture the session has not registered yet; a
    // known one would skip the failing call.
    auto encoded = session->encode_frame(frame(kWidth, kHeight, 9));
    std::string out = ::testing::internal::GetCapturedStdout();
    // Goes back to the default script ahead of the checks, because the retry at the end needs a
    // working encoder.
    script({});
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().display(), c.text);
    EXPECT_EQ(out, c.out);
    // A picture that fails is not counted, whichever step refused it, so the count stays at the
    // two good ones.
    EXPECT_EQ(session->frame_count(), 2u);
    // Nothing is left mapped or locked: the next picture goes through.
    EXPECT_TRUE(session->encode_frame(frame(kWidth, kHeight, 10)));
  }
}

TEST_F(NvencSessionTest, WrongSizeTextureIsRefusedUncropped) {
  auto session = open(settings(0));
  auto encoded = session->encode_frame(frame(kWidth + 2, kHeight, 0));
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().display(),
            "NVENC input texture is 322x180, expected 320x180; refusing to crop or encode "
            "source-sized frames");
  // The size is checked before anything is counted, so a refused texture leaves the session as it
  // was.
  EXPECT_EQ(session->frame_count(), 0u);
}

TEST_F(NvencSessionTest, FullDiskIsAnIoErrorAndTheFrameDoesNotCount) {
  // A child process with a small file-size limit: writes past it fail with
  // EFBIG instead of killing the process.
  auto file = path("full.h264");
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // cannot disturb the other tests. The child reports through its exit code: 0 for the expected
  // error, 2 if the open failed, 3 for a wrong text or count, and 4 if 200 frames fitted under the
  // limit.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    auto session = NvencSession::open(settings(1, 1, "full.h264"), *device_);
    // _exit skips the cleanup handlers and stream flushing inherited from the parent, which must
    // run only once, in the parent.
    if (!session) _exit(2);
    rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    for (std::uint64_t i = 0; i < 200; ++i) {
      auto encoded = (*session)->encode_frame(frame(kWidth, kHeight, i));
      if (!encoded) {
        bool text = encoded.error().display() == "I/O error: File too large";
        // Frames 0 to i - 1 were written, which makes i of them, so the count equals i only if the
        // failing frame was left out.
        bool counted = (*session)->frame_count() == i;
        _exit(text && counted ? 0 : 3);
      }
    }
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case the exit code below would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pictures in flight change when bytes are written, never which bytes: the
// same frames give the same stream, cut for cut, as one picture at a time.
TEST_F(NvencSessionTest, PicturesInFlightGiveTheSynchronousBytesCutForCut) {
  struct Run {
    std::vector<std::vector<std::uint8_t>> cuts;
    std::vector<std::uint64_t> written_at_cut;
  };
  // Records one session at the given depth: cuts after 70 and 65 frames, then 7 more frames that
  // the finish has to flush. Failures return early with fewer cuts, since a fatal assertion cannot
  // be used in a lambda with a result; the size checks below catch that.
  auto record = [&](std::uint8_t codec, std::uint32_t depth) {
    Run run;
    auto s = settings(0, codec);
    s.pictures_in_flight = depth;
    auto session = open(s);
    EXPECT_TRUE(session);
    if (!session) return run;
    std::uint64_t next = 0;
    // A cut in the middle of a group (the next frame is an IDR on request)
    // and the end of the session with pictures still queued.
    for (std::uint64_t length : {70u, 65u}) {
      encode(*session, next, length);
      next += length;
      auto cut = nvenc_finish_ram_segment(*session);
      EXPECT_TRUE(cut && *cut);
      if (!cut || !*cut) return run;
      run.cuts.push_back(*(*cut)->bytes);
      // A cut first waits for the queued pictures, so the written count equals everything
      // submitted: 70 at the first cut and 70 + 65 = 135 at the second, with nothing left in
      // flight.
      run.written_at_cut.push_back(session->frame_count());
      EXPECT_EQ(session->pictures_in_flight(), 0u);
    }
    encode(*session, next, 7);
    auto finished = NvencSession::finish(std::move(session));
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().display());
    if (finished) run.cuts.push_back(*finished->bytes);
    return run;
  };
  for (std::uint8_t codec : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(codec);
    const Run one = record(codec, 1);
    const Run three = record(codec, kLivePicturesInFlight);
    ASSERT_EQ(one.cuts.size(), 3u);
    ASSERT_EQ(three.cuts.size(), 3u);
    EXPECT_EQ(three.written_at_cut, (std::vector<std::uint64_t>{70, 135}));
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Compared as a plain truth value, so a mismatch prints the short message instead of two
      // whole streams.
      EXPECT_TRUE(three.cuts[i] == one.cuts[i]) << "pipelined bytes differ from synchronous ones";
    }
    auto last = path(codec == 1 ? "last.h264" : "last.h265");
    write_file(last, three.cuts[2]);
    EXPECT_EQ(decoded_frames(last), 7) << "the frames still queued at the end are written";
  }
}

TEST_F(NvencSessionTest, ASlowEncoderHoldsNoMoreThanItsPicturesInFlight) {
  auto s = settings(1, 1, "slow.h264");
  s.pictures_in_flight = kLivePicturesInFlight;
  auto session = open(s);
  ASSERT_TRUE(session);
  simrt::NvencScript slow;
  slow.encode_delay_ms = 15;
  script(slow);
  std::size_t deepest = 0;
  for (std::uint64_t i = 0; i < 12; ++i) {
    auto encoded = session->encode_frame(frame(kWidth, kHeight, i));
    ASSERT_TRUE(encoded) << encoded.error().display();
    deepest = std::max(deepest, session->pictures_in_flight());
    EXPECT_LE(session->pictures_in_flight(), kLivePicturesInFlight);
    EXPECT_EQ(session->submitted_count(), i + 1);
    // A submitted picture is either written or still in flight, so the two numbers add up to the
    // calls made so far. A picture lost or counted twice would break the sum.
    EXPECT_EQ(session->frame_count() + session->pictures_in_flight(), i + 1);
  }
  script({});
  // The calls went on while the encoder still worked on earlier pictures.
  EXPECT_GE(deepest, 2u);
  auto finished = NvencSession::finish(std::move(session));
  ASSERT_TRUE(finished) << finished.error().display();
  EXPECT_EQ(decoded_frames(path("slow.h264")), 12);
  // Twelve frames are far fewer than a group of 120, so the first picture is the only key frame.
  EXPECT_EQ(key_frames(path("slow.h264")), std::vector<int>{0});
}

TEST(NvencEncoderErrorTest, StatusNamesAndTexts) {
  // The position in this list is the status value less one, so the order matters: NoDevice is 1
  // and NeedMoreOutput is 26. The spelling EventNotRegisterd follows the SDK's own constant and is
  // part of the expected text.
  const std::array<const char*, 26> names{"NoDevice",
                                          "UnsupportedDevice",
                                          "InvalidEncoderDevice",
                                          "InvalidDevice",
                                          "DeviceNotExist",
                                          "InvalidPtr",
                                          "InvalidEvent",
                                          "InvalidParam",
                                          "InvalidCall",
                                          "OutOfMemory",
                                          "NotInitialized",
                                          "UnsupportedParam",
                                          "LockBusy",
                                          "NotEnoughBuffer",
                                          "InvalidVersion",
                                          "MapFailed",
                                          "NeedMoreInput",
                                          "EncoderBusy",
                                          "EventNotRegisterd",
                                          "Generic",
                                          "IncompatibleClientKey",
                                          "Unimplemented",
                                          "ResourceRegisterFailed",
                                          "ResourceNotRegistered",
                                          "ResourceNotMapped",
                                          "NeedMoreOutput"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(
        NvencEncoderError(NvencEncoderError::Nvenc{static_cast<NvencStatus>(i + 1)}).display(),
        std::string("NVENC API error: ") + names[i]);
  }
  struct Case {
    NvencEncoderError error;
    std::string text;
  };
  // The remaining kinds of error each have their own prefix. The two segment cases also pin the
  // codec words, Hevc for 2 and H264 for 0.
  const std::vector<Case> cases = {
      {NvencEncoderError::Runtime{"LoadLibraryExW failed"},
       "NVENC runtime error: LoadLibraryExW failed"},
      {NvencEncoderError::Windows{platform::win32::Error{platform::win32::kEInvalidArg}},
       "Windows API error: " + platform::win32::Error{platform::win32::kEInvalidArg}.text()},
      {NvencEncoderError::Io{std::make_error_code(std::errc::no_space_on_device)},
       "I/O error: No space left on device"},
      {NvencEncoderError::UndecodableSegmentStart{segment_codec_word(2),
                                                  "missing codec parameter sets"},
       "NVENC Hevc RAM segment is not independently decodable: missing codec parameter sets"},
      {NvencEncoderError::UndecodableSegmentStart{segment_codec_word(0), "x"},
       "NVENC H264 RAM segment is not independently decodable: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace torvex::adapters::recording::nvenc
