// The export audio encoder: PCM through the command and back through ffmpeg's
// decoder, and the refusals of bad bodies and headers.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "app/src/adapters/library/tests/temp_home.h"
#include "app/src/commands/export/export_audio.h"
#include "app/src/commands/library/base64.h"
#include "tests/support/run_command.h"

namespace torvex::commands::exporting {
namespace {

namespace fs = std::filesystem;

// The samples go in channel after channel: every frame of channel 0, then those of channel 1. The
// reply does nothing because these tests call the encoder directly and read its return value.
dispatch::Request audio_request(const std::vector<float>& planar, std::string rate,
                                std::string channels) {
  dispatch::RawBody body(planar.size() * sizeof(float));
  // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
  if (!body.empty()) std::memcpy(body.data(), planar.data(), body.size());
  dispatch::Headers headers{{"x-sample-rate", std::move(rate)},
                            {"x-channels", std::move(channels)}};
  return dispatch::Request{"encode_export_audio", std::move(body), std::move(headers),
                           dispatch::Reply([](dispatch::Outcome) {})};
}

std::string bytes_of(const json::Value& v) { return *library::decode_base64(v.as_string()); }

// A 7-byte ADTS header for one access unit (AAC-LC, no CRC).
std::string adts(int frequency_index, int channels, std::size_t payload) {
  // The length counts the header itself and is spread over three bytes: its top 2 bits end h[3],
  // the next 8 fill h[4] and the last 3 lead h[5]. A payload of 300 gives 307, so h[4] is 38 and
  // the top bits of h[5] are 3.
  const std::size_t len = payload + 7;
  std::string h(7, '\0');
  h[0] = static_cast<char>(0xFF);
  h[1] = static_cast<char>(0xF1);
  // ADTS stores the object type less one, so AAC-LC (2) is written as 1. The 3-bit channel count
  // straddles two bytes: its high bit ends this one and its low two lead h[3]. At index 3 with 2
  // channels this byte is 0x4C.
  h[2] = static_cast<char>((1 << 6) | (frequency_index << 2) | (channels >> 2));
  h[3] = static_cast<char>(((channels & 3) << 6) | (len >> 11));
  h[4] = static_cast<char>((len >> 3) & 0xFF);
  // The low five bits here and the top six of h[6] are all ones, the buffer fullness value for a
  // variable rate. The last two bits of h[6] are zero, meaning one block per frame.
  h[5] = static_cast<char>(((len & 7) << 5) | 0x1F);
  h[6] = static_cast<char>(0xFC);
  return h;
}

class ExportAudioTest : public library_testing::TempHome {};

// Encodes a tone, checks the config and the timestamps, wraps the units as an ADTS stream, lets
// ffmpeg decode it and compares the result with the input. Stereo at 48,000 Hz and mono at 44,100
// Hz cover two rate indexes and both channel layouts.
TEST_F(ExportAudioTest, EncodedToneDecodesBackAtItsFrames) {
  struct Case {
    int rate;
    int channels;
    int frequency_index;
  };
  for (const Case c : {Case{48'000, 2, 3}, Case{44'100, 1, 4}}) {
    SCOPED_TRACE(c.rate);
    // 0.5 s of a 440 Hz tone (the second channel an octave up), planar.
    const int frames = c.rate / 2;
    std::vector<float> planar;
    for (int ch = 0; ch < c.channels; ++ch) {
      for (int i = 0; i < frames; ++i) {
        planar.push_back(0.5f * static_cast<float>(
                                    std::sin(2 * std::numbers::pi * 440 * (ch + 1) * i / c.rate)));
      }
    }
    auto answer = encode_export_audio(
        audio_request(planar, std::to_string(c.rate), std::to_string(c.channels)));
    ASSERT_TRUE(answer) << answer.error();
    const auto& units = (*answer->find("units")).as_array();
    const std::string config = bytes_of(*answer->find("config"));
    // AAC-LC, the rate's index and the channel count lead the config.
    ASSERT_GE(config.size(), 2u);
    // The config packs 5 bits of object type, 4 of rate index and 4 of channel count, so the index
    // crosses the byte boundary. Stereo at 48,000 Hz is 0x11 0x90: type 2, index 3, count 2.
    const auto b0 = static_cast<unsigned char>(config[0]);
    const auto b1 = static_cast<unsigned char>(config[1]);
    EXPECT_EQ(b0 >> 3, 2);
    EXPECT_EQ(((b0 & 7) << 1) | (b1 >> 7), c.frequency_index);
    EXPECT_EQ((b1 >> 3) & 0xF, c.channels);
    const int priming = static_cast<int>(answer->find("primingFrames")->as_number().u);
    EXPECT_EQ(priming, 1024);
    // Every unit is a 1,024-frame step of the output clock.
    ASSERT_GE(units.size(), static_cast<std::size_t>((frames + priming) / 1024));
    for (std::size_t k = 0; k < units.size(); ++k) {
      // Computed from k instead of summed, so rounding cannot pile up. At 48,000 Hz the third step
      // is 64,000 µs, where adding a rounded 21,333 three times would give 63,999.
      EXPECT_EQ(units[k].find("timestampUs")->as_number().u,
                static_cast<std::uint64_t>(std::llround(k * 1024 * 1e6 / c.rate)));
    }

    const fs::path aac = root() / fmt::format("tone-{}.aac", c.rate);
    const fs::path pcm = root() / fmt::format("tone-{}.f32", c.rate);
    {
      // The inner scope closes the stream, so the file is fully written before ffmpeg opens it.
      std::ofstream out(aac, std::ios::binary);
      for (const auto& u : units) {
        const std::string data = bytes_of(*u.find("data"));
        out << adts(c.frequency_index, c.channels, data.size()) << data;
      }
    }
    auto decoded = test_support::run_command(
        fmt::format("ffmpeg -nostdin -v error -y -f aac -i '{}' -f f32le -c:a pcm_f32le '{}'",
                    aac.string(), pcm.string()));
    ASSERT_EQ(decoded.exit_code, 0) << decoded.output;
    std::ifstream in(pcm, std::ios::binary);
    std::vector<float> back((fs::file_size(pcm)) / sizeof(float));
    in.read(reinterpret_cast<char*>(back.data()),
            static_cast<std::streamsize>(back.size() * sizeof(float)));
    // A bare ADTS stream carries no priming count, so the decoder's output still starts with those
    // frames.
    ASSERT_GE(back.size(), static_cast<std::size_t>((frames + priming) * c.channels));

    // Input frame f is output frame f + priming. The error is taken against
    // full scale: a perceptual coder leaves a pure tone's noise just under
    // its masking level, some 25 dB below the tone itself.
    for (int ch = 0; ch < c.channels; ++ch) {
      double error = 0;
      int n = 0;
      // Leaves out two 1,024-frame units at either end, where the tone starts and stops abruptly.
      // At 48,000 Hz that compares 19,904 of 24,000 frames.
      for (int i = 2048; i < frames - 2048; ++i, ++n) {
        const double want = planar[static_cast<std::size_t>(ch * frames + i)];
        // ffmpeg writes interleaved samples while the input is planar, hence the different index
        // from the line above.
        const double got = back[static_cast<std::size_t>((i + priming) * c.channels + ch)];
        error += (got - want) * (got - want);
      }
      // The mean squared error in decibels; -30 dB means it must stay below 0.001.
      EXPECT_LT(10 * std::log10(error / n), -30.0) << "channel " << ch;
    }
  }
}

TEST_F(ExportAudioTest, RefusesBadBodiesAndHeaders) {
  struct Case {
    std::size_t floats;
    std::string rate;
    std::string channels;
    std::string text;
  };
  // Apart from the fault under test each row is sound: 4 floats are two whole stereo frames, and 9
  // floats would be one whole 9-channel frame, so there the count alone is refused. 3 floats are
  // one and a half stereo frames.
  const std::vector<Case> cases = {
      {3, "48000", "2",
       "audio encode: the body of 12 bytes holds no whole number of 2-channel frames"},
      {0, "48000", "2",
       "audio encode: the body of 0 bytes holds no whole number of 2-channel frames"},
      {4, "50000", "2",
       "audio encode: the sample rate must be one of AAC's rates (7350 to 96000 Hz)"},
      {4, "48k", "2",
       "audio encode: the sample rate must be one of AAC's rates (7350 to 96000 Hz)"},
      {4, "48000", "0", "audio encode: the channel count must be 1 to 8"},
      {9, "48000", "9", "audio encode: the channel count must be 1 to 8"},
      {4, "48000", "", "audio encode: the channel count must be 1 to 8"},
  };
  for (const auto& c : cases) {
    auto answer =
        encode_export_audio(audio_request(std::vector<float>(c.floats, 0.0f), c.rate, c.channels));
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error(), c.text);
  }
  // The headers are missing as well, so the expected text also shows that the kind of body is
  // checked before them.
  dispatch::Request json_body{
      "encode_export_audio", json::Value::object(), {}, dispatch::Reply([](dispatch::Outcome) {})};
  EXPECT_EQ(encode_export_audio(json_body).error(),
            "audio encode: the samples must be the raw body");
}

// 2,000 frames plus 1,024 of priming fill 2.95 units, hence at least 3. NaN and both infinities
// sit at the start of the first channel and must not make the encoder refuse.
TEST_F(ExportAudioTest, EveryChannelCountAndNonFiniteSamplesEncode) {
  for (int channels = 1; channels <= 8; ++channels) {
    std::vector<float> planar(static_cast<std::size_t>(channels) * 2000, 0.25f);
    planar[0] = std::nanf("");
    planar[1] = INFINITY;
    planar[2] = -INFINITY;
    auto answer = encode_export_audio(audio_request(planar, "48000", std::to_string(channels)));
    ASSERT_TRUE(answer) << channels << ": " << answer.error();
    EXPECT_GE(answer->find("units")->as_array().size(), 3u) << channels;
  }
}

}  // namespace
}  // namespace torvex::commands::exporting
