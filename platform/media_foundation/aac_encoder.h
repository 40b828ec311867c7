#pragma once
// The AAC encoder transform of the Media Foundation stand-in: AAC-LC at
// 160 kbit/s, 44.1 or 48 kHz, 1, 2 or 6 channels, from libavcodec's native "aac" encoder, made
// by CoCreateInstance(CLSID_AACMFTEncoder). Synchronous; lives on the
// thread that drives it.
//
// Input of any length is gathered into 1,024-sample frames; each output
// sample is one raw access unit (no ADTS). The first units wait inside
// until the encoder has chosen its quantiser search for the sound (see
// AacCoder::Auto): about half a second of sound, at most 10 s, or the drain. Output sample k is
// stamped with the first input time + floor(k * 1024 * 10^7 / 48000) and lasts 213,333. The encoder
// delay is 1,024 samples (libavcodec's initial padding): the first access unit is priming, so the
// audio of input time t is heard at output time t + 213,333. The output type's user data is the
// AudioSpecificConfig.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <vector>

#include "platform/media_foundation/guids.h"
#include "platform/media_foundation/media_foundation.h"
#include "platform/media_foundation/samples.h"
#include "platform/media_foundation/transform.h"

namespace torvex::platform::media_foundation {

namespace guids {
inline constexpr win32::Guid kMediaTypeAudio = stand_in_guid(2, 2);
inline constexpr win32::Guid kFormatAac = stand_in_guid(3, 20);
inline constexpr win32::Guid kFormatPcm = stand_in_guid(3, 21);
inline constexpr win32::Guid kMtAudioBitsPerSample = stand_in_guid(4, 20);
inline constexpr win32::Guid kMtAudioSamplesPerSecond = stand_in_guid(4, 21);
inline constexpr win32::Guid kMtAudioNumChannels = stand_in_guid(4, 22);
inline constexpr win32::Guid kMtAudioBlockAlignment = stand_in_guid(4, 23);
inline constexpr win32::Guid kMtAudioAvgBytesPerSecond = stand_in_guid(4, 24);
inline constexpr win32::Guid kMtAacPayloadType = stand_in_guid(4, 25);
inline constexpr win32::Guid kMtUserData = stand_in_guid(4, 26);
inline constexpr win32::Guid kClsidAacMftEncoder = stand_in_guid(8, 1);
}  // namespace guids

inline constexpr win32::Hresult kSFalse = 1;
inline constexpr win32::Hresult kRegdbEClassNotReg = win32::hresult(0x80040154);
inline constexpr std::uint32_t kCoInitMultithreaded = 0;
inline constexpr std::uint32_t kClsctxInprocServer = 1;

/// CoInitializeEx for the calling thread: S_OK, S_FALSE when already done.
std::expected<win32::Hresult, Error> co_initialize_ex(std::uint32_t flags);
void co_uninitialize();

/// IMFTransform of the AAC encoder.
class AacEncoderTransform : public win32::LiveObject {
 public:
  AacEncoderTransform();
  ~AacEncoderTransform();
  AacEncoderTransform(const AacEncoderTransform&) = delete;
  AacEncoderTransform& operator=(const AacEncoderTransform&) = delete;

  /// Only 16-bit raw AAC at 20,000 bytes/s, 44.1 or 48 kHz, 1, 2 or 6 channels.
  std::expected<void, Error> set_output_type(std::uint32_t stream, const MediaType& type,
                                             std::uint32_t flags);
  /// Only 16-bit PCM of the output's rate and channels; the output type first.
  std::expected<void, Error> set_input_type(std::uint32_t stream, const MediaType& type,
                                            std::uint32_t flags);
  std::expected<std::shared_ptr<MediaType>, Error> get_output_current_type(
      std::uint32_t stream) const;
  std::expected<OutputStreamInfo, Error> get_output_stream_info(std::uint32_t stream) const;
  std::expected<void, Error> process_message(Message message);
  std::expected<void, Error> process_input(std::uint32_t stream,
                                           const std::shared_ptr<Sample>& sample,
                                           std::uint32_t flags);
  /// MF_E_TRANSFORM_NEED_MORE_INPUT when no access unit is ready.
  std::expected<void, Error> process_output(std::uint32_t flags, OutputDataBuffer& buffer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// CoCreateInstance: CLSID_AACMFTEncoder only (REGDB_E_CLASSNOTREG otherwise).
std::expected<std::shared_ptr<AacEncoderTransform>, Error> co_create_instance(
    const Guid& clsid, std::uint32_t context);

}  // namespace torvex::platform::media_foundation
