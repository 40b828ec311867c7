/*
 * Turns one request's raw float samples into AAC units inside a JSON answer. The headers are
 * checked first and then the body length against the channel count, because the offsets into the
 * body are computed from both. The samples go to the encoder in chunks, copied into one buffer per
 * channel and limited to a valid range on the way. The answer is built only after the encoder has
 * been drained, so a failure at any step returns an "audio encode: ..." text and no partial
 * result.
 */
#include "app/src/commands/export/export_audio.h"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/src/commands/library/base64.h"
#include "app/src/dispatch/headers.h"
#include "platform/media_foundation/aac_lc_core.h"

namespace torvex::commands::exporting {
namespace {

using platform::media_foundation::AacLcCore;

constexpr std::array<int, 13> kAacRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};

std::unexpected<std::string> failure(std::string_view what) {
  return std::unexpected(fmt::format("audio encode: {}", what));
}

std::optional<int> int_header(const dispatch::Headers& headers, std::string_view name) {
  auto text = dispatch::header_value(headers, name);
  if (!text) return std::nullopt;
  int value = 0;
  // from_chars skips no spaces, and the end test refuses trailing text, so "48000" passes while "
  // 48000" and "48000Hz" give none, as does a number too big for int.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// NaN would poison the encoder's state for the rest of the stream.
float finite_sample(float v) {
  // clamp alone would return NaN, since its comparisons are false for it; infinities do clamp, to
  // 1 or -1.
  if (std::isnan(v)) return 0.0f;
  return std::clamp(v, -1.0f, 1.0f);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::int64_t micros(std::int64_t frames, int rate) {
  return static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e6 / rate));
}

}  // namespace

std::expected<json::Value, std::string> encode_export_audio(const dispatch::Request& request) {
  const dispatch::RawBody* body = request.raw();
  if (body == nullptr) return failure("the samples must be the raw body");
  auto rate = int_header(request.headers, "x-sample-rate");
  if (!rate || std::ranges::find(kAacRates, *rate) == kAacRates.end()) {
    return failure("the sample rate must be one of AAC's rates (7350 to 96000 Hz)");
  }
  auto channels = int_header(request.headers, "x-channels");
  if (!channels || *channels < 1 || *channels > 8) {
    return failure("the channel count must be 1 to 8");
  }
  const std::size_t frame_bytes = sizeof(float) * static_cast<std::size_t>(*channels);
  // For 2 channels a frame is 8 bytes: 20000 bytes are 2500 frames, and 20004 are refused. With a
  // remainder the channels would not start where the frame count puts them.
  if (body->empty() || body->size() % frame_bytes != 0) {
    return failure(fmt::format("the body of {} bytes holds no whole number of {}-channel frames",
                               body->size(), *channels));
  }
  const std::size_t frames = body->size() / frame_bytes;

  // The fast search: the user waits on this encode, and the default two-loop
  // search takes about half as long again for the same 160 kb/s.
  auto opened = AacLcCore::open(*rate, *channels, platform::media_foundation::AacCoder::Fast);
  // A channel count and rate can each pass the checks above and still be refused by the encoder,
  // so the text names both.
  if (!opened)
    return failure(fmt::format("the encoder refused {} channels at {} Hz", *channels, *rate));
  AacLcCore& core = **opened;

  std::vector<std::vector<float>> planes(static_cast<std::size_t>(*channels),
                                         std::vector<float>(AacLcCore::kFrameSamples));
  std::vector<const float*> heads;
  for (auto& p : planes) heads.push_back(p.data());
  for (std::size_t at = 0; at < frames; at += AacLcCore::kFrameSamples) {
    const std::size_t n = std::min<std::size_t>(AacLcCore::kFrameSamples, frames - at);
    for (std::size_t c = 0; c < planes.size(); ++c) {
      // The channels lie one after another. With 2500 frames, the second chunk of channel 1 starts
      // at float 2500 + 1024 = 3524, byte 14096. The bytes are copied because they need not be
      // aligned for float.
      const std::uint8_t* src = body->data() + (c * frames + at) * sizeof(float);
      std::memcpy(planes[c].data(), src, n * sizeof(float));
      for (std::size_t i = 0; i < n; ++i) planes[c][i] = finite_sample(planes[c][i]);
    }
    // The last chunk may be short: 2500 frames go in as 1024, 1024 and 452. Past n the buffers
    // still hold older samples, so the count has to go with them.
    if (!core.encode(heads, static_cast<int>(n))) return failure("the encoder failed");
  }
  if (!core.drain()) return failure("the encoder failed");

  json::Value answer = json::Value::object();
  answer["config"] = library::encode_base64(as_text(core.audio_specific_config()));
  answer["primingFrames"] = core.priming_frames();
  answer["sampleRate"] = *rate;
  answer["channels"] = *channels;
  json::Value& units = answer["units"];
  units = json::Value::array();
  std::int64_t k = 0;
  for (const auto& unit : core.ready()) {
    // A duration is the difference of two rounded stamps, so each unit ends where the next begins
    // and rounding does not add up. At 48000 Hz the stamps 0, 21333, 42667 and 64000 give
    // durations of 21333, 21334 and 21333.
    const std::int64_t start = micros(k * AacLcCore::kFrameSamples, *rate);
    json::Value u = json::Value::object();
    u["data"] = library::encode_base64(as_text(unit));
    u["timestampUs"] = start;
    u["durationUs"] = micros((k + 1) * AacLcCore::kFrameSamples, *rate) - start;
    units.push_back(std::move(u));
    ++k;
  }
  return answer;
}

}  // namespace torvex::commands::exporting
