/*
 * Tests the encoder's pure helpers, which need no device: candidate labels, the table of codec
 * settings, sample times, and the handling of encoded bytes. The byte tests cover the two steps a
 * stream needs: to_annex_b turns length-prefixed units into start-code units, and
 * extract_parameter_sets picks the decoder headers out of such a stream. Many cases sit at the
 * edge of a range, where arithmetic would wrap or a byte pattern can be read in two ways.
 */
#include "app/src/adapters/recording/native_encoder/mf_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media_foundation/guids.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

namespace guids = platform::media_foundation::guids;
using records::VideoCodecPreference;
using Type = platform::media_foundation::CodecValue::Type;

// The letters and leading zeros show that the label prints upper-case hex at full width, for
// example 0x00ef as 00EF.
const platform::win32::Guid kClsid{
    0x1a2b3c4d, 0xabcd, 0x00ef, {0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3}};

TEST(MfCandidateLabel, NameClsidClassAndHardwareDetails) {
  const auto hardware = MfCandidateClass::hardware(platform::dxgi::Luid{0x1a2b3, 0});
  struct Case {
    MfCandidateClass candidate_class;
    MfCandidateFacts facts;
    std::string label;
  };
  // The CLSID stands in parentheses after a name, replaces a missing name, and is left out when
  // absent. Vendor and URL appear for hardware only, each if present, and a hardware candidate
  // with neither says so. The vendor is padded to four digits, so 0x1 prints as 0x0001.
  const std::vector<Case> cases = {
      {MfCandidateClass::software(),
       {"Encoder", kClsid, {}, {}},
       "Encoder (1A2B3C4D-ABCD-00EF-DEAD-BEEF00010203) [software]"},
      {MfCandidateClass::software(),
       {{}, kClsid, {}, {}},
       "1A2B3C4D-ABCD-00EF-DEAD-BEEF00010203 [software]"},
      {MfCandidateClass::software(), {"Encoder", {}, {}, {}}, "Encoder [software]"},
      {MfCandidateClass::software(), {}, "unnamed Media Foundation transform [software]"},
      {hardware,
       {"HW", {}, 0x10de, "VEN_10DE"},
       "HW [hardware for capture adapter 0x1a2b3; vendor 0x10de; url VEN_10DE]"},
      {hardware, {"HW", {}, 0x1, {}}, "HW [hardware for capture adapter 0x1a2b3; vendor 0x0001]"},
      {hardware,
       {"HW", {}, {}, "VEN_8086"},
       "HW [hardware for capture adapter 0x1a2b3; url VEN_8086]"},
      {hardware,
       {},
       "unnamed Media Foundation transform [hardware for capture adapter 0x1a2b3; no vendor or "
       "hardware URL attribute]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_label(c.candidate_class, c.facts), c.label);
  }
}

TEST(MfCodecSettings, RowsInOrderWithClampedBitrateAndGop) {
  // The mean bitrate of 3,000,000,000 fits 32 bits, but the maximum is twice that, 6,000,000,000,
  // and stops at 4,294,967,295. The GOP is 60 fps times 2 s = 120 frames.
  auto rows = mf_codec_settings({1920, 1080, 60, 3'000'000'000u, 2, VideoCodecPreference::H264});
  std::vector<std::string> names;
  for (const auto& row : rows) {
    names.emplace_back(row.property_name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "CODECAPI_AVLowLatencyMode", "CODECAPI_AVEncCommonLowLatency",
                       "CODECAPI_AVScenarioInfo", "CODECAPI_AVEncCommonRateControlMode",
                       "CODECAPI_AVEncCommonMeanBitRate", "CODECAPI_AVEncCommonMaxBitRate",
                       "CODECAPI_AVEncCommonQualityVsSpeed",
                       "CODECAPI_AVEncMPVDefaultBPictureCount", "CODECAPI_AVEncMPVGOPSize"}));
  EXPECT_EQ(rows[0].value.type, Type::Bool);
  EXPECT_EQ(rows[4].value.value, 3'000'000'000u);
  EXPECT_EQ(rows[5].value.value, 4294967295u);
  EXPECT_EQ(rows[8].value.value, 120u);

  struct Case {
    std::uint32_t bitrate, fps, seconds, max_bitrate, gop;
  };
  // 2,147,483,647 is the largest bitrate whose double still fits, giving 4,294,967,294; one more
  // would need 4,294,967,296 and is clamped.
  const std::vector<Case> cases = {
      {6'000'000, 60, 2, 12'000'000, 120},
      {2'147'483'647u, 30, 0, 4'294'967'294u, 30},  // 0 s counts as 1
      {2'147'483'648u, 0, 5, 4294967295u, 1},       // at least one frame per group
      {1, 4'000'000'000u, 10, 2, 4294967295u},      // a GOP beyond 32 bits
  };
  for (const auto& c : cases) {
    auto table = mf_codec_settings({1, 1, c.fps, c.bitrate, c.seconds, VideoCodecPreference::H264});
    EXPECT_EQ(table[5].value.value, c.max_bitrate) << c.bitrate;
    EXPECT_EQ(table[8].value.value, c.gop) << c.fps << " fps " << c.seconds << " s";
  }
}

TEST(MfSampleTime, StepsOfTheIntegerFrameDuration) {
  // Times count 100 ns units, and 10,000,000 / 60 is cut to 166,666. Sample times are multiples of
  // that whole number, so frame 2 is at 333,332 and not at the rounded 333,333. A rate of 0 counts
  // as 1 fps.
  EXPECT_EQ(mf_frame_duration(60), 166'666);
  EXPECT_EQ(mf_frame_duration(0), 10'000'000);
  EXPECT_EQ(mf_sample_time(0, 60).value(), 0);
  EXPECT_EQ(mf_sample_time(1, 60).value(), 166'666);
  EXPECT_EQ(mf_sample_time(2, 60).value(), 333'332);
  EXPECT_EQ(mf_sample_time(UINT64_MAX, 60).error().display(),
            "Media Foundation hot D3D11 encoder runtime error: Media Foundation sample clock "
            "overflow");
  // 2^62 frames of 10,000,000 units each exceed a signed 64-bit time, so an error is expected
  // instead of a wrapped value.
  EXPECT_FALSE(mf_sample_time(std::uint64_t{1} << 62, 1));
}

TEST(MfAnnexB, LengthPrefixedUnitsGetStartCodesOnlyWhenTheLengthsAddUp) {
  using V = std::vector<std::uint8_t>;
  std::vector<std::uint8_t> long_unit(300, 0x41);
  long_unit[0] = 0x65;
  V long_prefixed = {0, 0, 0x01, 0x2c};  // 300: "00 00 01" inside the length
  long_prefixed.insert(long_prefixed.end(), long_unit.begin(), long_unit.end());
  V long_annexb = {0, 0, 0, 1};
  long_annexb.insert(long_annexb.end(), long_unit.begin(), long_unit.end());
  struct Case {
    const char* name;
    V in;
    V out;
  };
  // Input comes back unchanged unless the lengths cover it exactly. The length 300 is 00 00 01 2c,
  // so a mere search for 00 00 01 would mistake it for a start code. The Annex-B case, read as
  // lengths, gives one unit of 1 byte and then 0x10000000 bytes, far past the end.
  const std::vector<Case> cases = {
      {"two units",
       {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68}},
      {"a length of 300", long_prefixed, long_annexb},
      {"one byte too many", {0, 0, 0, 3, 0x67, 0x42}, {0, 0, 0, 3, 0x67, 0x42}},
      {"trailing bytes", {0, 0, 0, 1, 0x67, 0xAA}, {0, 0, 0, 1, 0x67, 0xAA}},
      {"zero length", {0, 0, 0, 0, 0x67}, {0, 0, 0, 0, 0x67}},
      {"already Annex-B",
       {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f},
       {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f}},
      {"too short", {0, 0, 1}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_annex_b(c.in), c.out) << c.name;
  }
}

// Units before the first parameter set are skipped and the run ends at the first other unit, so
// the later 0x67 0x99 is not taken. The low five bits of an H.264 header give the type: 0x67 is 7
// (SPS), 0x68 is 8 (PPS), 0x65 is 5 (IDR). HEVC uses the six bits above the lowest: 0x40, 0x42 and
// 0x44 are 32, 33 and 34. Three-byte start codes come out as four bytes.
TEST(MfParameterSets, FirstRunOfParameterSetsOnly) {
  using V = std::vector<std::uint8_t>;
  const V h264 = {0, 0,    0,    1, 0x09, 0xF0, 0, 0,    1,    0x67, 0x42, 0, 0,    0,
                  1, 0x68, 0xCE, 0, 0,    0,    1, 0x65, 0x88, 0,    0,    1, 0x67, 0x99};
  EXPECT_EQ(extract_parameter_sets(VideoCodecPreference::H264, h264),
            (V{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}));
  const V hevc = {0, 0, 0, 1,    0x40, 0x01, 0x0c, 0, 0, 1,    0x42, 0x01, 0x01,
                  0, 0, 1, 0x44, 0x01, 0xc1, 0,    0, 1, 0x26, 0x01, 0xaf};
  EXPECT_EQ(extract_parameter_sets(VideoCodecPreference::Hevc, hevc),
            (V{0,    0,    0,    1, 0x40, 0x01, 0x0c, 0,    0,    0,   1,
               0x42, 0x01, 0x01, 0, 0,    0,    1,    0x44, 0x01, 0xc1}));
  EXPECT_TRUE(extract_parameter_sets(VideoCodecPreference::H264, V{0, 0, 1, 0x65, 0x88}).empty());
}

TEST(MfSegmentCodecInfo, LabelsPerCodec) {
  auto h264 = mf_segment_codec_info(VideoCodecPreference::H264);
  EXPECT_EQ(h264.encoder_label, "Media Foundation H.264 hot D3D11 MFT");
  EXPECT_EQ(h264.container_label, "H.264 elementary stream");
  EXPECT_EQ(h264.file_extension, "h264");
  auto hevc = mf_segment_codec_info(VideoCodecPreference::Hevc);
  EXPECT_EQ(hevc.encoder_label, "Media Foundation HEVC/H.265 hot D3D11 MFT");
  EXPECT_EQ(hevc.container_label, "HEVC elementary stream");
  EXPECT_EQ(hevc.file_extension, "h265");
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
