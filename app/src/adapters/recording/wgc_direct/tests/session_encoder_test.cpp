/*
 * Drives a variant that holds an NVENC segment writer, a Media Foundation segment writer or
 * nothing, through encoding a captured frame and then finishing the segment. The fixture helper
 * builds the chosen writer and keeps hold of the encoder decision lock handed to the NVENC one, so
 * a test can read that lock after encoding. Some tests judge the finished segment or its error;
 * others reach into the live writer with std::get and read how many processors it built or how
 * many bytes it reserved. Finishing is expected to leave the variant at std::monostate whether it
 * succeeds or fails.
 */
#include "app/src/adapters/recording/wgc_direct/session_encoder.h"

#include "app/src/adapters/recording/wgc_direct/tests/handler_fixture.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

using testing::HandlerMachine;
using testing::HandlerSetup;

class SessionEncoderTest : public HandlerMachine {
 protected:
  SessionEncoder writer(bool nvenc, const HandlerSetup& setup) {
    setup_ = setup;
    auto ctx = context(setup);
    // Each call replaces the member, so after a second writer() the tests see only the newer
    // writer's lock.
    decision_ = ctx.native_encoder_decision;
    auto settings = SegmentWriterSettings::from_context(ctx, path("segment.bin"));
    if (nvenc) return NvencSegmentWriter{settings, decision_, {}, {}};
    return MfSegmentWriter{settings, {encoder_clock_, sleeper_}, {}, {}, false};
  }

  std::shared_ptr<base::PoisonLock<bool>> decision_;
};

// The segment's last bytes sit in the file's buffer until it is closed; on a
// full disk only the close reports that they never reached it.
TEST_F(SessionEncoderTest, DiskSegmentWhoseCloseFailsIsAWriteFailure) {
  auto ctx = context(HandlerSetup{.storage_kind = 1});
  ASSERT_TRUE(ctx.storage_disk());
  // Linux's /dev/full opens normally but refuses writes with ENOSPC, which gives the error text
  // expected below. writer() can't be used here because it fixes the path to segment.bin.
  auto settings = SegmentWriterSettings::from_context(ctx, "/dev/full");
  SessionEncoder state = MfSegmentWriter{settings, {encoder_clock_, sleeper_}, {}, {}, false};
  ASSERT_TRUE(encode_captured_frame(state, captured(0)));
  auto ended = finish_session_encoder_state(state);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "I/O error: No space left on device");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(state));
}

TEST_F(SessionEncoderTest, AutoAndAv1EncodeH264WhereTheyMust) {
  struct Case {
    std::string what;
    bool nvenc;
    std::uint8_t codec;
  };
  // An ASSERT that fails in the loop ends the whole test, so the trace has to name the case that
  // stopped it.
  for (const Case& c :
       {Case{"mf auto", false, 0}, Case{"mf av1", false, 3}, Case{"nvenc auto", true, 0}}) {
    SCOPED_TRACE(c.what);
    auto state = writer(c.nvenc, HandlerSetup{.codec = c.codec});
    ASSERT_TRUE(encode_captured_frame(state, captured(0)));
    auto ended = finish_session_encoder_state(state);
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(ended->info.container_label, kH264ElementaryStream);
    EXPECT_EQ(ended->info.file_extension, "h264");
    ASSERT_TRUE(ended->memory);
    EXPECT_TRUE(native_encoder::check_segment_starts_with_idr(1, *ended->memory));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state));
  }
}

TEST_F(SessionEncoderTest, NvencEncodesTheCapturedTextureItselfWhenSizesMatch) {
  auto texture = frame(64, 64, 0);
  auto nvenc = writer(true, HandlerSetup{});
  // Only the difference counts, so registrations made before these frames don't matter. Three
  // frames share one texture: registering per frame would give 3, reuse gives 1.
  auto before = counters().registrations_made;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(encode_captured_frame(nvenc, captured(i, 0, texture)));
  auto& state = std::get<NvencSegmentWriter>(nvenc);
  EXPECT_EQ(state.scaler->processors_built(), 0u);
  EXPECT_EQ(counters().registrations_made - before, 1) << "one registration: the captured texture";

  auto mf = writer(false, HandlerSetup{});
  ASSERT_TRUE(encode_captured_frame(mf, captured(0, 0, texture)));
  EXPECT_EQ(std::get<MfSegmentWriter>(mf).converter->processors_built(), 1u)
      << "Media Foundation still converts to NV12";
}

TEST_F(SessionEncoderTest, NvencScalesAPaddedCaptureToTheOutputSize) {
  auto nvenc = writer(true, HandlerSetup{});
  auto padded = captured(0, 0, frame(80, 72, 0));
  // Only 70x60 of the 80x72 texture is content, so the texture can't go to the encoder as it
  // stands and one processor gets built.
  padded.content_width = 70;
  padded.content_height = 60;
  ASSERT_TRUE(encode_captured_frame(nvenc, padded));
  EXPECT_EQ(std::get<NvencSegmentWriter>(nvenc).scaler->processors_built(), 1u);
}

TEST_F(SessionEncoderTest, MemoryStorageReservesTheExpectedSegment) {
  // 6,000,000 bits per second for 2 seconds is 12,000,000 bits, or 1,500,000 bytes, the figure
  // expected from both writers.
  const HandlerSetup setup{.bitrate = 6'000'000, .segment_seconds = 2};
  auto nvenc = writer(true, setup);
  ASSERT_TRUE(encode_captured_frame(nvenc, captured(0)));
  EXPECT_EQ(std::get<NvencSegmentWriter>(nvenc).session->reserved_bytes(), 1'500'000u);

  auto mf = writer(false, setup);
  ASSERT_TRUE(encode_captured_frame(mf, captured(0)));
  // The cast yields null unless the sink is the in-memory kind, so the check after it also proves
  // where the segment goes.
  auto sink = std::dynamic_pointer_cast<native_encoder::MemorySegmentSink>(
      std::get<MfSegmentWriter>(mf).encoder->segment_sink());
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->capacity(), 1'500'000u);
}

TEST_F(SessionEncoderTest, FirstNvencOpenLocksTheSessionAndAFailureBeforeItDoesNot) {
  platform::sim::runtimes::NvencScript failing;
  failing.open_session = kNvencErrNoDevice;
  // Installed before the first frame because the NVENC session is opened by encoding, not by
  // building the writer.
  script(failing);
  auto state = writer(true, HandlerSetup{});
  {
    log::Capture logs;
    auto result = encode_captured_frame(state, captured(0));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "NVENC API error: NoDevice");
    EXPECT_EQ(logs.field("native NVENC initialization failed; returning failure to the session "
                         "fallback decision",
                         "codec"),
              "H.264");
    // The first star unwraps the result of lock(), the second reads the guarded bool. It is still
    // false, so a failed open has not committed the recording to NVENC.
    EXPECT_FALSE(**decision_->lock());
  }
  // Clears the scripted failure. The same state is then used again, which shows that a failed open
  // leaves the writer able to retry.
  script({});
  log::Capture logs;
  ASSERT_TRUE(encode_captured_frame(state, captured(1)));
  EXPECT_TRUE(**decision_->lock());
  EXPECT_EQ(logs.find("recording session locked to native NVENC encoder").size(), 1u);
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
