/*
 * Drives the Media Foundation encoder against simulated transforms whose faults are scripted per
 * test. A test arranges the simulator first, then creates the encoder, gives it a segment sink,
 * encodes NV12 textures and drains, because candidates are chosen and set up during creation. Real
 * output is judged from outside by ffprobe, while failures are judged by their exact texts. The
 * simulator's settings and counters are shared state, so the tests that loop over cases reset it
 * before arranging each one.
 */
#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/adapters/recording/native_encoder/tests/mf_fixture.h"
#include "platform/media_foundation/guids.h"

// libx265 keeps a few small blocks of its encoder past x265_encoder_close;
// they are the library's, not ours, so the leak check skips them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace torvex::adapters::recording::native_encoder {
namespace {

namespace mf = platform::media_foundation;
namespace simmf = platform::sim::media_foundation;
namespace guids = platform::media_foundation::guids;
using records::VideoCodecPreference;
using testing::MfFixture;

// A start far from zero shows that the recorded segment times are the capture times handed in, not
// times counted from the first frame.
constexpr std::int64_t kCaptureStart = 9'000'000'000;

// Width and height must match the textures passed to encode_frame, which refuses any other size.
MfEncoderConfig config_for(VideoCodecPreference codec, std::uint32_t width = 320,
                           std::uint32_t height = 180, std::uint32_t fps = 30) {
  return MfEncoderConfig{width, height, fps, 2'000'000, 2, codec};
}

// Returns a copy of the first default entry with the wanted kind and codec, so a test can change
// its script without touching the defaults. The entries are built for the fixture's adapter, whose
// LUID shows up in the expected hardware labels. With no match the result is a default-constructed
// entry.
simmf::Encoder encoder_entry(bool hardware, bool hevc = false) {
  auto all = simmf::default_encoders(platform::dxgi::Luid{testing::kLuidLow, 0}.value(),
                                     platform::dxgi::kVendorNvidia);
  for (const auto& e : all) {
    if (e.hardware == hardware && e.hevc == hevc) {
      return e;
    }
  }
  return {};
}

// Adds to the fixture the steps shared by the encoding tests: converting and encoding pattern
// frames, and inspecting the resulting file with ffprobe.
class MfEncoder : public MfFixture {
 protected:
  // Converts and encodes `count` pattern frames, one capture time each.
  void encode_frames(MfHotEncoder& encoder, PreEncodeConverter& converter, std::uint32_t count,
                     std::uint64_t first_frame, std::vector<std::int64_t>& times) {
    const auto& desc_size = size_;
    // first_frame offsets both the pattern and the capture time, so a later segment continues
    // where the previous one stopped. A time is recorded only once its frame was accepted. A
    // failed ASSERT here leaves just this helper, and the caller goes on with a shorter list.
    for (std::uint32_t i = 0; i < count; ++i) {
      auto bgra = pattern_frame(desc_size.first, desc_size.second, first_frame + i);
      auto nv12 = converter.convert(bgra, desc_size.first, desc_size.second, device_, context_);
      ASSERT_TRUE(nv12) << nv12.error().display();
      const std::int64_t time =
          kCaptureStart + static_cast<std::int64_t>(first_frame + i) * 333'333;
      auto encoded = encoder.encode_frame(*nv12, time);
      ASSERT_TRUE(encoded) << encoded.error().display();
      times.push_back(time);
    }
  }

  // With -count_frames ffprobe decodes the whole stream, so nb_read_frames counts frames that
  // really decode rather than a number from a header. The lines come in ffprobe's own order, which
  // callers comparing the full text rely on.
  std::string probe(const std::filesystem::path& file) {
    return run(fmt::format(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_name,width,height,nb_read_frames,color_range,color_space,color_transfer,"
        "color_primaries -of default=nw=1 '{}'",
        file.string()));
  }

  // Gives "1" if the first frame is a key frame. When ffprobe prints nothing, the result is empty
  // and the comparison fails.
  std::string first_key_frame(const std::filesystem::path& file) {
    auto frames = run(fmt::format(
        "ffprobe -v error -show_entries frame=key_frame -of default=nw=1:nk=1 '{}' | head -1",
        file.string()));
    return frames.substr(0, frames.find('\n'));
  }

  void write(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    // Binary mode keeps the stream's bytes from being translated as line ends.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  // Has to agree with the default size in config_for, since encode_frames makes its frames from
  // it.
  std::pair<std::uint32_t, std::uint32_t> size_{320, 180};
};

// One route through the encoder. software_only picks the simulated transform and also the expected
// input mode; codec_name is ffprobe's word for the codec, and extension names the segment file.
struct PathCase {
  const char* name;
  VideoCodecPreference codec;
  bool software_only;
  const char* codec_name;
  const char* extension;
};

class MfEncoderPath : public MfEncoder, public ::testing::WithParamInterface<PathCase> {};

TEST_P(MfEncoderPath, EncodesConvertedFramesIntoAFileThatProbesWithTheColourContract) {
  const auto& c = GetParam();
  // Registering only the software entry leaves no hardware candidate to be preferred. The hardware
  // cases keep the simulator's defaults.
  if (c.software_only) {
    simmf::set_encoders({encoder_entry(false, c.codec == VideoCodecPreference::Hevc)});
  }
  auto encoder = make_encoder(config_for(c.codec));
  ASSERT_TRUE(encoder) << encoder.error().display();
  // Hardware candidates take D3D11 textures and run asynchronously; the software one does neither.
  EXPECT_EQ((*encoder)->d3d11_input(), !c.software_only);
  EXPECT_EQ((*encoder)->asynchronous(), !c.software_only);
  const auto file = path(std::string("segment.") + c.extension);
  auto sink = FileSegmentSink::create(file);
  ASSERT_TRUE(sink);
  // The test keeps its own reference to the sink because it has to close the file itself after the
  // drain.
  std::shared_ptr<FileSegmentSink> shared = std::move(*sink);
  (*encoder)->set_segment_sink(shared);

  PreEncodeConverter converter(PreEncodeConverter::Mode::Convert, platform::d3d11::kFormatNv12, 320,
                               180, 30);
  std::vector<std::int64_t> times;
  encode_frames(**encoder, converter, 120, 0, times);
  // End of stream is announced before the drain, and the file is closed only after it, so that the
  // last access units and any buffered bytes are on disk when ffprobe reads them.
  ASSERT_TRUE((*encoder)->notify_end_of_stream());
  auto drained = (*encoder)->drain();
  ASSERT_TRUE(drained) << drained.error().display();
  ASSERT_TRUE(shared->close());

  // The colour contract is limited range ("tv") with BT.709 primaries and matrix and the sRGB
  // transfer, which ffprobe calls iec61966-2-1.
  EXPECT_EQ(probe(file), fmt::format("codec_name={}\nwidth=320\nheight=180\ncolor_range=tv\n"
                                     "color_space=bt709\ncolor_transfer=iec61966-2-1\n"
                                     "color_primaries=bt709\nnb_read_frames=120\n",
                                     c.codec_name));
  EXPECT_EQ(first_key_frame(file), "1");
  // One capture time per frame, in submission order, is what ties a segment's frames to their
  // sidecar data.
  EXPECT_EQ((*encoder)->segment_frame_times(), times);
  EXPECT_EQ((*encoder)->pending_frames(), 0u);
  // The encoder's pool has 16 input surfaces, so 120 frames must reuse them.
  EXPECT_LE(simmf::most_allocator_samples_out(), 16u);
}

// The case name becomes the test's suffix, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Paths, MfEncoderPath,
    ::testing::Values(PathCase{"HardwareH264", VideoCodecPreference::H264, false, "h264", "h264"},
                      PathCase{"HardwareHevc", VideoCodecPreference::Hevc, false, "hevc", "h265"},
                      PathCase{"SoftwareH264", VideoCodecPreference::H264, true, "h264", "h264"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ways a transform's output can differ at a rotation. The result must be the same in each: a
// segment that decodes without the one before it.
struct RotationCase {
  const char* name;
  bool parameter_sets_once;
  bool length_prefixed;
};

class MfEncoderRotation : public MfEncoder, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(MfEncoderRotation, EachMemorySegmentDecodesOnItsOwnFromAKeyFrame) {
  const auto& c = GetParam();
  auto hardware = encoder_entry(true);
  hardware.script.parameter_sets_once = c.parameter_sets_once;
  hardware.script.length_prefixed_output = c.length_prefixed;
  simmf::set_encoders({hardware});
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
  ASSERT_TRUE(encoder) << encoder.error().display();
  auto sink = std::make_shared<MemorySegmentSink>();
  (*encoder)->set_segment_sink(sink);
  PreEncodeConverter converter(PreEncodeConverter::Mode::Convert, platform::d3d11::kFormatNv12, 320,
                               180, 30);
  // Segment 1 encodes frames 20 to 39 and segment 2 frames 40 to 59, through the same encoder and
  // sink.
  for (int segment = 0; segment < 3; ++segment) {
    std::vector<std::int64_t> times;
    encode_frames(**encoder, converter, 20, static_cast<std::uint64_t>(segment) * 20, times);
    // The order matters: the drain brings out the frames still inside the transform, then the
    // bytes and their times are taken together, and the key frame is requested before the next
    // segment's first frame. Taking the bytes before the drain would push late frames into the
    // next segment.
    auto drained = (*encoder)->drain();
    ASSERT_TRUE(drained) << drained.error().display();
    const auto file = path(fmt::format("segment{}.h264", segment));
    write(file, sink->take());
    EXPECT_EQ((*encoder)->take_segment_frame_times(), times);
    (*encoder)->request_keyframe();
    // The newline in the searched text keeps a count such as 200 from matching.
    EXPECT_NE(probe(file).find("nb_read_frames=20\n"), std::string::npos) << "segment " << segment;
    EXPECT_EQ(first_key_frame(file), "1") << "segment " << segment;
  }
  // Taking the last segment must leave neither times nor bytes behind.
  EXPECT_TRUE((*encoder)->segment_frame_times().empty());
  EXPECT_TRUE(sink->bytes().empty());
}

INSTANTIATE_TEST_SUITE_P(Scripts, MfEncoderRotation,
                         ::testing::Values(RotationCase{"WellBehaved", false, false},
                                           RotationCase{"ParameterSetsOnce", true, false},
                                           RotationCase{"LengthPrefixed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The texts of the failures that end an operation, as callers show them.
TEST_F(MfEncoder, MisbehavingTransformsEndWithTheirTexts) {
  const std::string prefix = "Media Foundation hot D3D11 encoder runtime error: ";
  // The script is applied before the encoder is created. frames is how many are encoded before the
  // closing call, unless one of them fails earlier.
  struct Case {
    const char* name;
    std::function<void(simmf::TransformScript&)> script;
    std::uint32_t fps;
    int frames;
    bool rotate_then_encode;  // drain, request a key frame and encode once more
    std::string expected;
  };
  // The times in the texts come from the frame index and rate, not from the capture times 0, 1, 2
  // passed below. At 60 fps a frame lasts 10,000,000 / 60 = 166666 units of 100 ns, so with one
  // B-frame the third frame, at 333332, comes out where the second, at 166666, is due. An MEError
  // event ends the operation even when its status is zero.
  const std::vector<Case> cases = {
      {"reordered", [](auto& s) { s.forced_b_frames = 1; }, 60, 8, false,
       prefix + "Media Foundation reordered or retimestamped output: emitted 333332, expected "
                "submitted 166666; refusing to misassociate segment sidecars"},
      {"retimestamped", [](auto& s) { s.retimestamp_offset = 10; }, 60, 1, false,
       prefix +
           "Media Foundation reordered or retimestamped output: emitted 10, expected submitted 0; "
           "refusing to misassociate segment sidecars"},
      {"held output", [](auto& s) { s.hold_output = true; }, 30, 3, false,
       prefix +
           "Media Foundation drain left 3 accepted frames without emitted access units; refusing "
           "partial finalization"},
      {"MEError with success", [](auto& s) { s.me_error_status = 0; }, 30, 1, false,
       prefix + "Media Foundation async encoder event 0x1 failed with HRESULT 0x00000000"},
      {"no codec API", [](auto& s) { s.no_codec_api = true; }, 30, 2, true,
       prefix + "Media Foundation encoder cannot request a random-access boundary (ICodecAPI "
                "unavailable)"},
      {"input never requested", [](auto& s) { s.never_request_input = true; }, 30, 1, false,
       prefix +
           "Media Foundation hardware encoder did not request input within timeout; treating it "
           "as a stalled encoder"},
      {"four stream changes", [](auto& s) { s.stream_changes = 4; }, 30, 1, false,
       prefix + "Media Foundation repeatedly renegotiated output without producing a sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::media_foundation::reset();
    auto hardware = encoder_entry(true);
    c.script(hardware.script);
    simmf::set_encoders({hardware});
    auto encoder = make_encoder(config_for(VideoCodecPreference::H264, 320, 180, c.fps));
    ASSERT_TRUE(encoder) << encoder.error().display();
    (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
    auto frame = texture(320, 180, platform::d3d11::kFormatNv12);
    // Holds the first error, wherever it occurs; the steps after it are skipped so that a
    // follow-up error cannot replace it.
    std::optional<MfHotEncoderError> failure;
    for (int i = 0; i < c.frames && !failure; ++i) {
      // The same texture is refilled for each frame, so the pattern changes while the object stays
      // the same.
      platform::d3d11::fill_test_pattern(*frame, static_cast<std::uint64_t>(i));
      if (auto encoded = (*encoder)->encode_frame(frame, i); !encoded) {
        failure = encoded.error();
      }
    }
    // request_keyframe reports nothing itself. The missing codec API only shows when the next
    // frame is encoded, hence the extra encode_frame below.
    if (!failure && c.rotate_then_encode) {
      if (auto drained = (*encoder)->drain(); !drained) {
        failure = drained.error();
      }
      (*encoder)->request_keyframe();
    }
    if (!failure) {
      // Cases without a failure so far must fail here: output that was held back is only noticed
      // by the drain.
      auto last = c.rotate_then_encode ? (*encoder)->encode_frame(frame, 99) : (*encoder)->drain();
      if (!last) {
        failure = last.error();
      }
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->display(), c.expected);
    // The fourth change in a row is the one that gives up, so a transform that keeps renegotiating
    // cannot loop forever.
    if (std::string(c.name) == "four stream changes") {
      EXPECT_EQ(simmf::process_output_calls(), 4u);
    }
  }
}

// The counterpart of the four-change failure: two changes are absorbed within one encode, and the
// frame keeps its capture time.
TEST_F(MfEncoder, TwoStreamChangesRenegotiateAndGoOn) {
  auto hardware = encoder_entry(true);
  hardware.script.stream_changes = 2;
  simmf::set_encoders({hardware});
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
  ASSERT_TRUE(encoder);
  (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
  auto frame = texture(320, 180, platform::d3d11::kFormatNv12);
  ASSERT_TRUE((*encoder)->encode_frame(frame, 5));
  ASSERT_TRUE((*encoder)->drain());
  EXPECT_EQ((*encoder)->segment_frame_times(), std::vector<std::int64_t>{5});
}

TEST_F(MfEncoder, CreationFailuresListEveryCandidateInOrder) {
  const std::string prefix = "Media Foundation hot D3D11 encoder runtime error: ";
  auto hardware = encoder_entry(true);
  auto software = encoder_entry(false);
  // to_string gives the class id in braces; substr(1, 36) takes the 36 characters between them.
  const std::string hw_label =
      "Simulated H.264 Hardware Encoder MFT (" + hardware.clsid->to_string().substr(1, 36) +
      ") [hardware for capture adapter 0x1a2b3; vendor 0x10de; url VEN_SIM&DEV_ENCODER]";
  const std::string sw_label = "Simulated H.264 Software Encoder MFT (" +
                               software.clsid->to_string().substr(1, 36) + ") [software]";
  // shutdowns counts the candidates that were tried. It is zero when enumeration yields none.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
    std::uint64_t shutdowns;
  };
  // Hardware is listed before software and failures are joined by " | ". With no transforms at all
  // both enumerations succeed, so nothing follows the semicolon.
  const std::vector<Case> cases = {
      {"both passes fail",
       [] {
         simmf::fail_at(simmf::Point::EnumHardware, platform::win32::kEFail);
         simmf::fail_at(simmf::Point::EnumSoftware, platform::win32::kEAccessDenied);
       },
       prefix +
           "no Media Foundation H.264 encoder candidates; hardware for capture adapter 0x1a2b3 "
           "enumeration flags 0x44: Windows API error: Unspecified error (0x80004005) | software "
           "enumeration flags 0x53: Windows API error: Access is denied. (0x80070005)",
       0},
      {"no transforms at all", [] { simmf::set_encoders({}); },
       prefix + "no Media Foundation H.264 encoder candidates; ", 0},
      {"every candidate fails",
       [&] {
         // The entries are copied, so a fault set for this case does not leak into the later ones.
         auto hw = hardware;
         hw.script.activate_failure = platform::win32::kEFail;
         auto sw = software;
         // Zero is a success code, yet activation still hands out no object. The candidate must be
         // rejected all the same, with 0x00000000 in the text.
         sw.script.activate_failure = 0;
         simmf::set_encoders({hw, sw});
       },
       prefix +
           "no Media Foundation H.264 encoder candidate accepted NV12 input; ordered failures: " +
           hw_label +
           ": Media Foundation hot D3D11 encoder runtime error: Media Foundation encoder setup "
           "failed at ActivateObject: Unspecified error (0x80004005) (0x80004005) | " +
           sw_label +
           ": Media Foundation hot D3D11 encoder runtime error: Media Foundation encoder setup "
           "failed at ActivateObject: 0x00000000 (0x00000000)",
       2},
      {"hardware that is not asynchronous",
       [&] {
         auto hw = hardware;
         // Being enumerated as hardware is not enough: a candidate that does not advertise
         // asynchronous operation is rejected before use.
         hw.asynchronous = false;
         simmf::set_encoders({hw});
       },
       prefix +
           "no Media Foundation H.264 encoder candidate accepted NV12 input; ordered failures: " +
           hw_label +
           ": Media Foundation hot D3D11 encoder runtime error: MFTEnum2 classified this "
           "candidate as hardware, but it does not advertise MF_TRANSFORM_ASYNC",
       1},
      {"both subtypes refused",
       [&] {
         auto hw = hardware;
         // Both refusals are needed, since refusing only the elementary stream subtype makes the
         // encoder fall back to the plain one.
         hw.script.refuse_es_subtype = true;
         hw.script.refuse_plain_subtype = true;
         simmf::set_encoders({hw});
       },
       prefix +
           "no Media Foundation H.264 encoder candidate accepted NV12 input; ordered failures: " +
           hw_label +
           ": Media Foundation hot D3D11 encoder runtime error: Media Foundation encoder setup "
           "failed at SetOutputType (BT.709 primaries/matrix, sRGB transfer, limited range): The "
           "data specified for the media type is invalid, inconsistent, or not supported by this "
           "object. (0xC00D36B4) (0xC00D36B4)",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset has to precede arrange, or it would wipe the faults and encoders just set, and
    // shutdowns would carry over between cases.
    platform::sim::media_foundation::reset();
    c.arrange();
    auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().display(), c.expected);
    // Every candidate tried was shut down, and nothing it made lives on.
    EXPECT_EQ(simmf::shutdowns(), c.shutdowns);
  }
}

TEST_F(MfEncoder, FactoriesThatSucceedWithoutAnObjectFail) {
  // fails_at_create says when the factory is called: during creation, or only once a frame is
  // encoded. It decides when the fault is set.
  struct Case {
    const char* name;
    simmf::Point point;
    bool software_only;
    bool fails_at_create;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"attribute store", simmf::Point::CreateAttributes, false, true,
       "hardware for capture adapter 0x1a2b3 enumeration flags 0x44: Media Foundation hot D3D11 "
       "encoder runtime error: MFCreateAttributes returned null"},
      {"sample allocator", simmf::Point::CreateSampleAllocator, false, true,
       "Media Foundation hot D3D11 encoder runtime error: MF video allocator returned null"},
      {"media type", simmf::Point::CreateMediaType, false, true, "Windows API error: 0x00000000"},
      {"output sample", simmf::Point::CreateSample, true, false, "Windows API error: 0x00000000"},
      {"output buffer", simmf::Point::CreateMemoryBuffer, true, false,
       "Windows API error: 0x00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::media_foundation::reset();
    // A single candidate, so no other one can succeed in its place and hide the failure.
    simmf::set_encoders({encoder_entry(!c.software_only)});
    if (c.fails_at_create) {
      // Failing with code 0 makes the factory report success without giving an object.
      simmf::fail_at(c.point, 0);
    }
    auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
    if (c.fails_at_create) {
      ASSERT_FALSE(encoder);
      // Creation errors are wrapped with the candidate's label, so only the inner text is searched
      // for. Errors from encode_frame are compared whole.
      EXPECT_NE(encoder.error().display().find(c.text), std::string::npos)
          << encoder.error().display();
      continue;
    }
    ASSERT_TRUE(encoder);
    (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
    // Set after creation, so the fault hits the factory calls made while encoding.
    simmf::fail_at(c.point, 0);
    auto frame = texture(320, 180, platform::d3d11::kFormatNv12);
    auto encoded = (*encoder)->encode_frame(frame, 0);
    ASSERT_FALSE(encoded);
    EXPECT_EQ(encoded.error().display(), c.text);
  }
}

TEST_F(MfEncoder, ColourReadBackIsChecked) {
  // The flag in read_back selects the input type (true) or the output type (false). A missing
  // value stands for an attribute that cannot be read at all.
  struct Case {
    simmf::ColorReadBack read_back;
    std::string failure;  // empty: accepted
  };
  // A transform may accept a media type and still change its colour. Transfer must read back as 7
  // and primaries as 2; a changed or absent value rejects the candidate, while the matrix reading
  // back as 1 is accepted.
  const std::vector<Case> cases = {
      {{false, guids::kMtTransferFunction, 5},
       "Media Foundation output type changed required transfer: expected 7, got 5"},
      {{false, guids::kMtVideoNominalRange, std::nullopt},
       "Media Foundation encoder setup failed at GetUINT32 output color attribute nominal range: "
       "The requested attribute was not found. (0xC00D36E6) (0xC00D36E6)"},
      {{true, guids::kMtVideoPrimaries, 1},
       "Media Foundation input type changed required primaries: expected 2, got 1"},
      {{false, guids::kMtYuvMatrix, 1}, ""},
  };
  for (const auto& c : cases) {
    platform::sim::media_foundation::reset();
    auto hardware = encoder_entry(true);
    hardware.script.color_read_back = {c.read_back};
    simmf::set_encoders({hardware});
    auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
    if (c.failure.empty()) {
      EXPECT_TRUE(encoder);
      continue;
    }
    ASSERT_FALSE(encoder);
    EXPECT_NE(encoder.error().display().find(c.failure), std::string::npos)
        << encoder.error().display();
  }
}

// The elementary stream subtype is preferred but not required: one refusal leads to a second
// attempt, not to a rejected candidate.
TEST_F(MfEncoder, ElementaryStreamSubtypeRefusedFallsBackToThePlainOne) {
  auto hardware = encoder_entry(true);
  hardware.script.refuse_es_subtype = true;
  simmf::set_encoders({hardware});
  EXPECT_TRUE(make_encoder(config_for(VideoCodecPreference::H264)));
}

TEST_F(MfEncoder, RefusedCodecSettingsDoNotRejectTheCandidate) {
  auto hardware = encoder_entry(true);
  // The scenario hint and the GOP size are wishes. A transform that refuses them is still used.
  hardware.script.refused_codec_settings = {guids::kAvScenarioInfo, guids::kAvEncMpvGopSize};
  simmf::set_encoders({hardware});
  EXPECT_TRUE(make_encoder(config_for(VideoCodecPreference::H264)));
}

TEST_F(MfEncoder, WrongTexturesFailBeforeAnythingIsSubmitted) {
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
  ASSERT_TRUE(encoder);
  (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
  auto bgra = texture(320, 180, platform::d3d11::kFormatB8G8R8A8Unorm);
  auto small = texture(160, 90, platform::d3d11::kFormatNv12);
  // Size and format are both checked before submission. The texts show the DXGI numbers: 87 for
  // the BGRA texture and 103 for the NV12 one.
  EXPECT_EQ((*encoder)->encode_frame(bgra, 0).error().display(),
            "Media Foundation hot D3D11 input texture is 320x180 DXGI_FORMAT(87), expected 320x180 "
            "DXGI_FORMAT(103)");
  EXPECT_EQ((*encoder)->encode_frame(small, 0).error().display(),
            "Media Foundation hot D3D11 input texture is 160x90 DXGI_FORMAT(103), expected 320x180 "
            "DXGI_FORMAT(103)");
  // A refused texture must not count as submitted, or a later drain would wait for a frame that
  // never went in.
  EXPECT_EQ((*encoder)->submitted_frames(), 0u);
}

TEST_F(MfEncoder, AStalledTransformFailsThe33rdFrameAfterFiveInjectedSeconds) {
  auto hardware = encoder_entry(true);
  hardware.script.hold_output = true;
  simmf::set_encoders({hardware});
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
  ASSERT_TRUE(encoder);
  (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
  auto frame = texture(320, 180, platform::d3d11::kFormatNv12);
  // Frames 0 to 31 are accepted although no output comes; 32 is the limit on pending frames.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE((*encoder)->encode_frame(frame, i));
  }
  // The wait is measured on the fixture's clock. The 33rd frame gets five seconds for output to
  // move before it fails.
  const auto before = clock_->now_steady();
  auto stalled = (*encoder)->encode_frame(frame, 32);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().display(),
            "Media Foundation hot D3D11 encoder runtime error: Media Foundation has 32 accepted "
            "frames without output progress; refusing unbounded input retention");
  EXPECT_GE(clock_->now_steady() - before, std::chrono::seconds(5));
  // Pending frames and surfaces are bounded separately: 32 frames may await output while no more
  // than 16 input samples are out of the pool.
  EXPECT_LE((*encoder)->most_pending_frames(), 32u);
  EXPECT_LE(simmf::most_allocator_samples_out(), 16u);
}

// With no sample to be had, the encoder waits for one until the input deadline and then fails,
// instead of blocking without end.
TEST_F(MfEncoder, AnEmptySampleAllocatorFailsAtTheInputDeadline) {
  simmf::set_allocators_empty(true);
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264));
  ASSERT_TRUE(encoder);
  (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
  auto frame = texture(320, 180, platform::d3d11::kFormatNv12);
  EXPECT_EQ((*encoder)->encode_frame(frame, 0).error().display(),
            "Media Foundation hot D3D11 encoder runtime error: Media Foundation retained all 16 "
            "input surfaces past the input deadline");
}

// A texture row may be padded to its pitch, while a software transform expects rows packed to the
// frame's width, so the copy has to go row by row.
TEST_F(MfEncoder, SystemMemoryFramesArePackedRowsOfTheTexture) {
  simmf::set_encoders({encoder_entry(false)});
  auto encoder = make_encoder(config_for(VideoCodecPreference::H264, 1920, 1080, 60));
  ASSERT_TRUE(encoder);
  ASSERT_FALSE((*encoder)->d3d11_input());
  (*encoder)->set_segment_sink(std::make_shared<MemorySegmentSink>());
  auto frame = texture(1920, 1080, platform::d3d11::kFormatNv12);
  platform::d3d11::fill_test_pattern(*frame, 7);
  // Without padding a plain block copy would pass too, and the test would prove nothing.
  ASSERT_GT(frame->pitch(), 1920u);
  ASSERT_TRUE((*encoder)->encode_frame(frame, 0));
  auto input = simmf::last_memory_input();
  // NV12 has 1080 rows of luma and 540 of interleaved chroma, each 1920 bytes: 1620 x 1920 =
  // 3,110,400.
  ASSERT_EQ(input.size(), 3'110'400u);
  for (std::uint32_t row = 0; row < 1620; ++row) {
    ASSERT_EQ(std::memcmp(input.data() + std::size_t{row} * 1920,
                          frame->storage().data() + std::size_t{row} * frame->pitch(), 1920),
              0)
        << "row " << row;
  }
}

TEST_F(MfEncoder, SegmentCodecInfoNamesTheEncoder) {
  auto encoder = make_encoder(config_for(VideoCodecPreference::Hevc));
  ASSERT_TRUE(encoder);
  auto info = (*encoder)->segment_codec_info();
  EXPECT_EQ(info.container_label, "HEVC elementary stream");
  EXPECT_EQ(info.file_extension, "h265");
  // The encoder label is built from the chosen transform's own label, with the codec appended.
  EXPECT_EQ(info.encoder_label, (*encoder)->label() + " HEVC/H.265");
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
