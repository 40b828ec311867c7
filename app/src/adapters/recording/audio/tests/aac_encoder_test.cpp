/*
 * Runs an AAC encoder on a simulated Media Foundation transform, whose scripted failures and odd
 * output samples show how errors are reported and packets are stamped. PCM goes in through
 * encode_pcm, packets() gives what has come out by then, and finish() drains the rest, so a test
 * that wants the whole stream joins the two in that order. The sound tests wrap the stream in
 * ADTS, decode it with ffmpeg and compare levels with the input, which takes ffmpeg, ffprobe and
 * sox on the path. The simulator's script is shared by the process, so tests set it before they
 * create an encoder.
 */
#include "app/src/adapters/recording/audio/aac_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <numbers>

#include <unistd.h>

#include "app/src/adapters/recording/audio/mixing.h"
#include "core/src/log/log.h"
#include "platform/media_foundation/aac_sim.h"
#include "tests/support/game_audio.h"
#include "tests/support/regex.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace fs = std::filesystem;
namespace mf_sim = platform::sim::media_foundation;
using platform::win32::hresult;

// The failure the scripts inject. Its system text, "Unspecified error", is what the last test
// looks for in the returned error.
constexpr platform::win32::Hresult kFail = hresult(0x80004005);

class Aac : public ::testing::Test {
 protected:
  void SetUp() override { mf_sim::reset_aac(); }
  // A test's locals are destroyed before this runs, so a COM depth or transform count above zero
  // here means that an encoder kept something beyond its own lifetime.
  void TearDown() override {
    mf_sim::reset_aac();
    EXPECT_EQ(mf_sim::com_init_depth(), 0);
    EXPECT_EQ(mf_sim::live_aac_transforms(), 0);
  }
};

// A 1 kHz sine as interleaved 16-bit stereo at 48 kHz, the same sample in both channels. A frame
// takes 4 bytes and a period 48 frames, so 960 frames are 3,840 bytes, or 20 ms.
std::vector<std::uint8_t> tone_pcm(std::int64_t frames, double amp = 10000) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(frames) * 4);
  for (std::int64_t i = 0; i < frames; ++i) {
    // The sample goes through int16 to uint16 so that the shift below works on a plain bit
    // pattern: -10000 becomes 0xD8F0 and is stored low byte first, as F0 D8.
    auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(
        amp * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000))));
    for (int ch = 0; ch < 2; ++ch) {
      out.push_back(static_cast<std::uint8_t>(s));
      out.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return out;
}

// Returns what the command printed, with the exit status appended when it is not zero. An empty
// result therefore means both success and silence, which the decoding tests rely on. Error output
// is included only if the command itself redirects it.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[512];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  // A pipe that never opened counts as status -1, so that case also gives a non-empty result.
  int status = pipe != nullptr ? ::pclose(pipe) : -1;
  if (status != 0) {
    out += "\nexit status " + std::to_string(status);
  }
  return out;
}

/// ADTS framing of raw access units, for the command-line tools.
void write_adts(const fs::path& path, const std::vector<AacPacket>& packets) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : packets) {
    // The frame length in the header counts the 7 header bytes too, and its 13 bits are spread
    // over three bytes as 2, 8 and 3 bits. A 420-byte unit gives 427: the top bits are 0, the
    // middle byte is 53 and the low three bits are 3, so the sixth byte is 0x7F.
    std::size_t len = p.bytes->size() + 7;
    // AAC-LC (profile 1), 48 kHz (index 3), 2 channels.
    unsigned char h[7] = {0xFF,
                          0xF1,
                          static_cast<unsigned char>((1 << 6) | (3 << 2)),
                          static_cast<unsigned char>((2 << 6) | ((len >> 11) & 0x3)),
                          static_cast<unsigned char>((len >> 3) & 0xFF),
                          static_cast<unsigned char>(((len & 0x7) << 5) | 0x1F),
                          0xFC};
    out.write(reinterpret_cast<const char*>(h), 7);
    out.write(reinterpret_cast<const char*>(p.bytes->data()),
              static_cast<std::streamsize>(p.bytes->size()));
  }
}

/// The packets as ADTS in `dir`, decoded by ffmpeg: interleaved 16-bit
/// samples, or what ffmpeg said.
std::expected<std::vector<std::int16_t>, std::string> decode_with_ffmpeg(
    const fs::path& dir, const std::vector<AacPacket>& packets) {
  write_adts(dir / "t.aac", packets);
  auto said = run("ffmpeg -v error -i " + (dir / "t.aac").string() + " -f s16le -y " +
                  (dir / "out.pcm").string() + " 2>&1");
  // At this log level ffmpeg prints nothing when all goes well, and run() adds text for a bad
  // exit, so one check for emptiness covers both.
  if (!said.empty()) return std::unexpected(said);
  std::ifstream file(dir / "out.pcm", std::ios::binary);
  std::vector<std::int16_t> out(static_cast<std::size_t>(fs::file_size(dir / "out.pcm")) / 2);
  file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * 2));
  return out;
}

// The overall RMS level of the input in dB relative to full scale. The statistics go to standard
// error, hence the redirect, and the first number after the label is the figure for all channels
// together. Text without such a number, as for pure silence ("-inf") or a missing sox, fails the
// test and shows the text.
double sox_rms(const std::string& input_args) {
  auto text = run("sox " + input_args + " -n stats 2>&1");
  const auto m = ::torvex::test_support::regex_search_groups(text, R"(RMS lev dB\s+(-?[0-9.]+))");
  if (!m) {
    ADD_FAILURE() << text;
    return 0;
  }
  return std::stod((*m)[1]);
}

// The first buffer that holds a whole frame sets the timeline, and later ones are placed by
// counting frames, whatever time they come with. The table checks the time expected next as well
// as the times that reached the transform.
TEST_F(Aac, TimelineTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::int64_t>> buffers;  // bytes, time
    bool ok;
    std::optional<std::int64_t> next;
    std::vector<std::int64_t> fed;  // sample times the transform saw
  };
  // Times are in units of 100 ns. Six bytes hold one whole frame, worth 10,000,000 / 48,000 = 208
  // units, so the next time becomes 1000 + 208 = 1208 even though the call fails. In the
  // two-buffer case 960 frames are 200,000 units, so the second buffer is fed at 200,000 and not
  // at 1,000,000. A start of -100,000 is fed as 0, but the count goes on from the real value and
  // gives 100,000.
  const Case cases[] = {
      {"2 bytes are skipped", {{2, 500}}, true, std::nullopt, {}},
      {"3 bytes feed nothing", {{3, 500}}, true, std::nullopt, {}},
      {"6 bytes move one frame and fail", {{6, 1000}}, false, 1208, {}},
      {"later times are ignored", {{3840, 0}, {3840, 1'000'000}}, true, 400'000, {0, 200'000}},
      {"negative times feed as 0", {{3840, -100'000}}, true, 100'000, {0}},
  };
  mf_sim::AacScript recording;
  recording.record_input_times = true;
  for (const auto& c : cases) {
    // Clears the input times recorded for the previous case. The script goes with them, so it has
    // to be set again after the reset.
    mf_sim::reset_aac();
    mf_sim::set_aac_script(recording);
    log::Capture capture;
    auto enc = AacEncoder::create();
    ASSERT_TRUE(enc) << enc.error().text();
    bool ok = true;
    for (auto [bytes, time] : c.buffers) {
      auto pcm = tone_pcm(960);
      // The call stands to the left of && so that a buffer is still encoded after an earlier one
      // has failed.
      ok = (*enc)->encode_pcm(std::span<const std::uint8_t>(pcm).first(bytes), time) && ok;
    }
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ((*enc)->next_input_time(), c.next) << c.name;
    EXPECT_EQ(mf_sim::aac_input_times(), c.fed) << c.name;
    if (!c.ok) {
      EXPECT_EQ(capture.field("AAC encode failed during save-time clip mix", "error"),
                "AAC encoder received a non-frame-aligned PCM buffer");
    }
  }
}

TEST_F(Aac, PacketsAreStampedOnTheFirstInputsTimeline) {
  constexpr std::int64_t T = 7'000'000;
  auto enc = AacEncoder::create();
  ASSERT_TRUE(enc);
  auto pcm = tone_pcm(960);
  ASSERT_TRUE((*enc)->encode_pcm(pcm, T));
  // This buffer claims to start half a second after the first one. The packets below still follow
  // each other without a gap, since only the first time counts.
  ASSERT_TRUE((*enc)->encode_pcm(pcm, T + 5'000'000));
  auto rest = (*enc)->finish();
  ASSERT_TRUE(rest);
  auto all = (*enc)->packets();
  all.insert(all.end(), rest->begin(), rest->end());
  // 1,920 frames plus the encoder's 1,024 of priming: three access units.
  ASSERT_EQ(all.size(), 3u);
  for (std::size_t k = 0; k < all.size(); ++k) {
    // The product is formed before the division, so rounding does not add up from packet to
    // packet: the offsets are 0, 213,333 and 426,666.
    EXPECT_EQ(all[k].start_time, T + static_cast<std::int64_t>(k) * 1024 * 10'000'000 / 48'000);
    EXPECT_EQ(all[k].duration, 213'333);
    EXPECT_EQ(all[k].sample_rate, 48'000u);
    EXPECT_EQ(all[k].channel_count, 2);
  }
  EXPECT_TRUE((*enc)->audio_specific_config().empty());
}

// Covers output samples whose time or duration is missing or unusual. A missing duration becomes
// that of 1,024 frames, 213,333 units; a duration of 1 is kept and a duration of 0 is raised to 1.
TEST_F(Aac, OutputSampleRules) {
  struct Case {
    const char* name;
    mf_sim::AacScript script;
    std::int64_t time;
    std::int64_t first_time;
    std::int64_t duration;
  };
  mf_sim::AacScript no_duration;
  no_duration.output_without_duration = true;
  mf_sim::AacScript tiny;
  tiny.output_duration = 1;
  tiny.provides_samples = true;
  mf_sim::AacScript zero;
  zero.output_duration = 0;
  mf_sim::AacScript no_time;
  no_time.output_without_time = true;
  // Two cases end at a start time of 0 for different reasons: an input at -5 is clamped, while an
  // output sample without a time gives 0 although the input was at 9,000.
  const Case cases[] = {
      {"negative time", {}, -5, 0, 213'333},      {"no duration", no_duration, 0, 0, 213'333},
      {"duration 1, own samples", tiny, 0, 0, 1}, {"duration 0 raised", zero, 0, 0, 1},
      {"no time", no_time, 9'000, 0, 213'333},
  };
  for (const auto& c : cases) {
    mf_sim::set_aac_script(c.script);
    auto enc = AacEncoder::create();
    ASSERT_TRUE(enc) << c.name;
    ASSERT_TRUE((*enc)->encode_pcm(tone_pcm(4096), c.time)) << c.name;
    // A tone this short comes out at the drain, where the search is chosen.
    auto rest = (*enc)->finish();
    ASSERT_TRUE(rest) << c.name;
    ASSERT_FALSE(rest->empty()) << c.name;
    EXPECT_EQ(rest->front().start_time, c.first_time) << c.name;
    EXPECT_EQ(rest->front().duration, c.duration) << c.name;
  }
}

// Walks through the setup steps and the two processing calls, failing one at a time. A setup
// failure has to come back from create() and a processing failure from encode_pcm, each with
// exactly one log entry of its own kind.
TEST_F(Aac, FailuresAreLoggedOnceAndBalanceCom) {
  struct Case {
    const char* name;
    mf_sim::AacScript script;
    bool create_fails;
  };
  // Builds a default script with a single change, so a case can fail only at the step it names.
  auto with = [](auto set) {
    mf_sim::AacScript s;
    set(s);
    return s;
  };
  // In the "no object" case the creation call reports success, code 0, but hands over nothing;
  // create() has to treat that as a failure too.
  const Case cases[] = {
      {"COM", with([](auto& s) { s.co_initialize_failure = kFail; }), true},
      {"creation", with([](auto& s) { s.create_failure = kFail; }), true},
      {"no object", with([](auto& s) { s.create_failure = 0; }), true},
      {"output type", with([](auto& s) { s.output_type_failure = kFail; }), true},
      {"input type", with([](auto& s) { s.input_type_failure = kFail; }), true},
      {"streaming", with([](auto& s) { s.begin_streaming_failure = kFail; }), true},
      {"ProcessInput", with([](auto& s) { s.process_input_failure = kFail; }), false},
      {"ProcessOutput", with([](auto& s) { s.process_output_failure = kFail; }), false},
  };
  for (const auto& c : cases) {
    mf_sim::set_aac_script(c.script);
    log::Capture capture;
    auto enc = AacEncoder::create();
    if (c.create_fails) {
      ASSERT_FALSE(enc) << c.name;
      EXPECT_EQ(capture.find("continuous AAC encoder unavailable at save").size(), 1u) << c.name;
      EXPECT_TRUE(enc.error().text().starts_with("Windows Media Foundation error: ")) << c.name;
    } else {
      ASSERT_TRUE(enc) << c.name;
      EXPECT_FALSE((*enc)->encode_pcm(tone_pcm(1024), 0)) << c.name;
      EXPECT_EQ(capture.find("AAC encode failed during save-time clip mix").size(), 1u) << c.name;
    }
    // A failed create() must have undone its COM initialisation, while a live encoder holds
    // exactly one. The encoder goes away at the end of each round, so a leak from one case would
    // also upset the count in the next.
    EXPECT_EQ(platform::sim::media_foundation::com_init_depth(), c.create_fails ? 0 : 1) << c.name;
  }
}

// Drives the simulated transform directly, without the encoder class, to pin down which media
// types it takes and in which order. The other tests can only be believed if the simulator is this
// strict.
TEST_F(Aac, TheTransformRefusesOtherTypes) {
  namespace mf = platform::media_foundation;
  auto transform = mf::co_create_instance(mf::guids::kClsidAacMftEncoder, mf::kClsctxInprocServer);
  ASSERT_TRUE(transform && *transform);
  EXPECT_FALSE(mf::co_create_instance(mf::guids::kFormatAac, mf::kClsctxInprocServer));
  auto type = std::make_shared<mf::MediaType>();
  type->set_guid(mf::guids::kMtMajorType, mf::guids::kMediaTypeAudio);
  type->set_guid(mf::guids::kMtSubtype, mf::guids::kFormatPcm);
  type->set_uint32(mf::guids::kMtAudioBitsPerSample, 16);
  type->set_uint32(mf::guids::kMtAudioSamplesPerSecond, 48'000);
  type->set_uint32(mf::guids::kMtAudioNumChannels, 2);
  // The PCM figures depend on each other: 2 channels of 2 bytes make a 4-byte block, 48,000 blocks
  // a second make 192,000 bytes, and eight times that is the bitrate of 1,536,000.
  type->set_uint32(mf::guids::kMtAudioBlockAlignment, 4);
  type->set_uint32(mf::guids::kMtAudioAvgBytesPerSecond, 192'000);
  type->set_uint32(mf::guids::kMtAvgBitrate, 1'536'000);
  // Input before output is refused; so is an output type at a rate the
  // platform's encoder does not take (44.1 and 48 kHz only).
  EXPECT_EQ((*transform)->set_input_type(0, *type, 0).error().code, mf::kMfETransformTypeNotSet);
  auto out = std::make_shared<mf::MediaType>();
  type->copy_all_items(*out);
  out->set_guid(mf::guids::kMtSubtype, mf::guids::kFormatAac);
  // The output type starts as a copy of the PCM type, so the PCM block size has to go and the
  // rates have to be replaced: 160,000 bits a second are 20,000 bytes.
  out->delete_item(mf::guids::kMtAudioBlockAlignment);
  out->set_uint32(mf::guids::kMtAudioAvgBytesPerSecond, 20'000);
  out->set_uint32(mf::guids::kMtAvgBitrate, 160'000);
  out->set_uint32(mf::guids::kMtAacPayloadType, 0);
  out->set_uint32(mf::guids::kMtAudioSamplesPerSecond, 32'000);
  EXPECT_EQ((*transform)->set_output_type(0, *out, 0).error().code, mf::kMfEInvalidType);
  out->set_uint32(mf::guids::kMtAudioSamplesPerSecond, 48'000);
  out->set_uint32(mf::guids::kMtAacPayloadType, 1);  // ADTS
  EXPECT_FALSE((*transform)->set_output_type(0, *out, 0));
  out->set_uint32(mf::guids::kMtAacPayloadType, 0);
  ASSERT_TRUE((*transform)->set_output_type(0, *out, 0));
  auto asc = (*transform)->get_output_current_type(0).value()->get_blob(mf::guids::kMtUserData);
  // AAC-LC, 48 kHz, 2 channels (an SBR signalling extension may follow).
  ASSERT_GE(asc.value().size(), 2u);
  // The two bytes read 00010 0011 0010 000 in binary: object type 2, rate index 3 and 2 channels,
  // with three zero bits left over.
  EXPECT_EQ(asc->at(0), 0x11);
  EXPECT_EQ(asc->at(1), 0x90);
  // The output type is set by now, so this refusal is not the ordering error from above; the
  // channel count is the only thing changed in the input type.
  type->set_uint32(mf::guids::kMtAudioNumChannels, 1);
  EXPECT_FALSE((*transform)->set_input_type(0, *type, 0));
}

// Takes the path of a save from timed chunks through the mixer to packets, then lets outside tools
// judge the result by codec, rate, channels, length and level.
TEST_F(Aac, TenSecondMixDecodesWithTheInputsLevel) {
  fs::path dir = fs::path(::testing::TempDir()) / ("aac-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // A 1 kHz tone in 10 ms chunks, as the system audio delivers it.
  std::vector<AudioChunk> chunks;
  auto id = std::make_shared<const std::string>("system:console");
  auto all = tone_pcm(480'000);
  // Each chunk has 480 frames, 1,920 bytes, and starts 100,000 units after the one before. The
  // first starts at 50,000,000, five seconds in, and the first packet has to carry that same time.
  for (std::int64_t f = 0; f < 480'000; f += 480) {
    chunks.push_back(AudioChunk{{all.begin() + f * 4, all.begin() + (f + 480) * 4},
                                id,
                                id,
                                50'000'000 + f * 10'000'000 / 48'000,
                                0});
  }
  {
    std::ofstream(dir / "in.pcm", std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), static_cast<std::streamsize>(all.size()));
  }
  auto enc = AacEncoder::create();
  ASSERT_TRUE(enc);
  ASSERT_TRUE(mix_and_encode_chunks(chunks, **enc));
  auto packets = (*enc)->packets();
  auto rest = (*enc)->finish();
  ASSERT_TRUE(rest);
  packets.insert(packets.end(), rest->begin(), rest->end());
  EXPECT_EQ(packets.front().start_time, 50'000'000);
  write_adts(dir / "t.aac", packets);
  auto probe = run("ffprobe -v error -show_streams -count_packets " + (dir / "t.aac").string());
  EXPECT_NE(probe.find("codec_name=aac"), std::string::npos) << probe;
  EXPECT_NE(probe.find("sample_rate=48000"), std::string::npos) << probe;
  EXPECT_NE(probe.find("channels=2"), std::string::npos) << probe;
  // ADTS has no duration field: 10 s is the decoded length, less priming.
  auto decoded = run("ffmpeg -v error -i " + (dir / "t.aac").string() + " -f s16le -y " +
                     (dir / "out.pcm").string() + " 2>&1");
  EXPECT_EQ(decoded, "") << decoded;
  // Decoded stereo takes 192,000 bytes a second. The tolerance leaves room for the last access
  // unit being filled up: 480,000 frames and 1,024 of priming need 470 units, or 481,280 frames,
  // which comes to about 10.005 s once the priming is taken off.
  double seconds =
      static_cast<double>(fs::file_size(dir / "out.pcm")) / 192'000.0 - 1024.0 / 48'000;
  EXPECT_NEAR(seconds, 10.0, 0.05);
  double in = sox_rms("-t raw -r 48000 -e signed -b 16 -c 2 " + (dir / "in.pcm").string());
  double out = sox_rms("-t raw -r 48000 -e signed -b 16 -c 2 " + (dir / "out.pcm").string());
  EXPECT_NEAR(out, in, 1.0);
  fs::remove_all(dir);
}

// The level of `hz` in the left channel of interleaved stereo PCM, in dB.
double tone_level_db(const std::vector<std::int16_t>& pcm, double hz, std::size_t from,
                     std::size_t count) {
  // Correlates the samples with a cosine and a sine of the wanted frequency. Using both makes the
  // result independent of the tone's phase, so the decoded sound may be shifted against the input.
  // With 48,000 frames, tones at other whole hertz cancel out.
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / 48000;
    re += pcm[(from + i) * 2] * std::cos(phase);
    im += pcm[(from + i) * 2] * std::sin(phase);
  }
  // A sine of amplitude A gives 20 * log10(A / 2), so 8000 reads as about 72 dB. The scale is in
  // sample steps, not full scale; it serves only to compare two results of this function.
  return 10 * std::log10((re * re + im * im) / static_cast<double>(count * count));
}

// Two tones fed as one large input (as a spill read gives them) come back at
// their own levels: the save's quick quantiser keeps the spectrum.
TEST_F(Aac, TwoTonesKeepTheirLevelsWithinOneDecibel) {
  fs::path dir = fs::path(::testing::TempDir()) / ("aac-tones-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  constexpr std::int64_t kFrames = 96'000;
  std::vector<std::int16_t> in(static_cast<std::size_t>(kFrames) * 2);
  for (std::int64_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 48000;
    const auto s =
        static_cast<std::int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * 1000 * t) +
                                              2000 * std::sin(2 * std::numbers::pi * 6000 * t)));
    // The two amplitudes add up to 10,000 at most, well inside 16 bits, so clipping cannot add
    // tones of its own.
    in[static_cast<std::size_t>(i) * 2] = in[static_cast<std::size_t>(i) * 2 + 1] = s;
  }
  auto enc = AacEncoder::create();
  ASSERT_TRUE(enc);
  ASSERT_TRUE((*enc)->encode_pcm(
      {reinterpret_cast<const std::uint8_t*>(in.data()), in.size() * sizeof(std::int16_t)}, 0));
  auto packets = (*enc)->packets();
  auto rest = (*enc)->finish();
  ASSERT_TRUE(rest);
  packets.insert(packets.end(), rest->begin(), rest->end());
  auto decoded = decode_with_ffmpeg(dir, packets);
  ASSERT_TRUE(decoded) << decoded.error();
  const std::vector<std::int16_t>& out = *decoded;
  // A whole second from the middle, past the priming; 1 Hz bins, so both
  // tones fall on one.
  ASSERT_GE(out.size() / 2, 72'000u);
  for (double hz : {1000.0, 6000.0}) {
    // The decoded side starts 1,024 frames later to skip the priming, so both windows cover the
    // same stretch of the tones.
    EXPECT_NEAR(tone_level_db(out, hz, 24'000 + 1024, 48'000),
                tone_level_db(in, hz, 24'000, 48'000), 1.0)
        << hz << " Hz";
  }
  fs::remove_all(dir);
}

// The RMS level over both channels, from frame `from` on for `count` frames, which must not be
// zero. It is on a sample-step scale, so its values cannot be set against those of sox_rms.
double rms_db(const std::vector<std::int16_t>& pcm, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = 2 * from; i < 2 * (from + count); ++i) {
    sum += static_cast<double>(pcm[i]) * pcm[i];
  }
  return 10 * std::log10(sum / static_cast<double>(2 * count));
}

// Whatever search the encoder takes for the sound, a pure tone and a
// broadband game mix both come out at the bitrate asked for, at their level.
TEST_F(Aac, TonesAndBroadbandSoundKeepTheBitrateAndTheirLevel) {
  constexpr std::int64_t kFrames = 10 * 48'000;
  std::vector<std::int16_t> tone(static_cast<std::size_t>(kFrames) * 2);
  for (std::int64_t i = 0; i < kFrames; ++i) {
    tone[static_cast<std::size_t>(i) * 2] = tone[static_cast<std::size_t>(i) * 2 + 1] =
        static_cast<std::int16_t>(std::lround(
            9000 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 48000)));
  }
  struct Case {
    const char* name;
    std::vector<std::int16_t> pcm;
    bool tonal;
  };
  const Case cases[] = {
      {"a 440 Hz tone", tone, true},
      {"a broadband game mix", test_support::game_audio_pcm(kFrames), false},
  };
  fs::path dir = fs::path(::testing::TempDir()) / ("aac-rate-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const auto& c : cases) {
    auto enc = AacEncoder::create();
    ASSERT_TRUE(enc) << c.name;
    // In one-second buffers, as the mix hands them over.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.pcm.data()),
                                              c.pcm.size() * sizeof(std::int16_t));
    // The step works because the sound is a whole number of seconds: 480,000 frames are 1,920,000
    // bytes, ten full buffers. subspan with a fixed count must not run past the end. The time is 0
    // for all of them, since only the first one matters.
    for (std::size_t at = 0; at < bytes.size(); at += 192'000) {
      ASSERT_TRUE((*enc)->encode_pcm(bytes.subspan(at, 192'000), 0)) << c.name;
    }
    auto packets = (*enc)->packets();
    auto rest = (*enc)->finish();
    ASSERT_TRUE(rest) << c.name;
    packets.insert(packets.end(), rest->begin(), rest->end());
    std::size_t coded = 0;
    for (const auto& p : packets) {
      coded += p.bytes->size();
    }
    // Counts the access units alone, without ADTS headers. Ten seconds at 160,000 bits a second
    // are 200,000 bytes, and a tenth either way is accepted.
    EXPECT_NEAR(static_cast<double>(coded) * 8 / 10, 160'000, 16'000) << c.name;

    auto decoded = decode_with_ffmpeg(dir, packets);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
    const std::vector<std::int16_t>& out = *decoded;
    ASSERT_GE(out.size() / 2, static_cast<std::size_t>(kFrames)) << c.name;
    // Eight seconds from the second on, past the priming.
    EXPECT_NEAR(rms_db(out, 48'000 + 1024, 8 * 48'000), rms_db(c.pcm, 48'000, 8 * 48'000), 1.0)
        << c.name;
    // Only the tone has a single frequency to measure; the game mix is judged by its overall level
    // alone.
    if (c.tonal) {
      EXPECT_NEAR(tone_level_db(out, 440, 48'000 + 1024, 48'000),
                  tone_level_db(c.pcm, 440, 48'000, 48'000), 1.0)
          << c.name;
    }
  }
  fs::remove_all(dir);
}

// Covers an empty map, which is a success with no tracks, then two tracks that finish, then a
// drain that fails.
TEST_F(Aac, EncodeAacTrackFinishesInKeyOrderAndStopsAtAFailure) {
  auto tracks = encode_aac_track({});
  ASSERT_TRUE(tracks);
  EXPECT_TRUE(tracks->empty());

  std::map<std::string, AacTrackState> states;
  // Inserted in reverse on purpose: the map sorts by key, so "a" has to come out first.
  for (const char* key : {"b", "a"}) {
    auto enc = AacEncoder::create();
    ASSERT_TRUE(enc);
    ASSERT_TRUE((*enc)->encode_pcm(tone_pcm(2048), 0));
    states[key] = AacTrackState{std::move(*enc), {}};
  }
  tracks = encode_aac_track(std::move(states));
  ASSERT_TRUE(tracks);
  ASSERT_EQ(tracks->size(), 2u);
  EXPECT_EQ((*tracks)[0].key, "a");
  EXPECT_FALSE((*tracks)[0].packets.empty());

  mf_sim::AacScript drain;
  drain.drain_failure = kFail;
  mf_sim::set_aac_script(drain);
  // The map was moved from above and its contents are unspecified, so it is emptied before it is
  // filled again.
  states.clear();
  for (const char* key : {"a", "b"}) {
    // These encoders never receive any PCM, so the drain in finish() is the only step left that
    // can fail. The fixture then checks that both were released, including one that was not
    // drained.
    states[key] = AacTrackState{std::move(AacEncoder::create().value()), {}};
  }
  tracks = encode_aac_track(std::move(states));
  ASSERT_FALSE(tracks);
  EXPECT_EQ(tracks.error().text(), "Windows Media Foundation error: Unspecified error");
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
