#pragma once
// The source reader of the Media Foundation stand-in: MP4 files with H.264
// or HEVC video and AAC audio, demuxed and decoded with FFmpeg, read
// synchronously. Video comes out as NV12 with a stride wider than the
// picture and a few extra rows, audio as interleaved 16-bit PCM. A reader
// lives on the thread that uses it; video decodes on frame threads of the
// decoder's own.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "platform/media_foundation/media_foundation.h"
#include "platform/media_foundation/samples.h"

namespace torvex::platform::media_foundation {

inline constexpr std::uint32_t kSourceReaderFirstVideoStream = 0xFFFFFFFC;
inline constexpr std::uint32_t kSourceReaderFirstAudioStream = 0xFFFFFFFD;
inline constexpr std::uint32_t kSourceReaderAllStreams = 0xFFFFFFFE;
inline constexpr std::uint32_t kSourceReaderAnyStream = 0xFFFFFFFE;

// ReadSample flags.
inline constexpr std::uint32_t kSourceReaderfError = 0x1;
inline constexpr std::uint32_t kSourceReaderfEndOfStream = 0x2;
inline constexpr std::uint32_t kSourceReaderfStreamTick = 0x100;

inline constexpr win32::Hresult kMfEInvalidStreamNumber = win32::hresult(0xC00D36B3);
inline constexpr win32::Hresult kMfENoMoreTypes = win32::hresult(0xC00D36B9);
inline constexpr win32::Hresult kMfEUnsupportedByteStreamType = win32::hresult(0xC00D36C4);
inline constexpr win32::Hresult kMfEInvalidMediaType = win32::hresult(0xC00D36B4);
inline constexpr win32::Hresult kMfEInvalidRequest = win32::hresult(0xC00D36B2);

/// One synchronous ReadSample: the stream it came from, its flags, the time
/// stamp (100 ns) and the sample, if one came.
struct ReadSampleResult {
  std::uint32_t stream_index = 0;
  std::uint32_t flags = 0;
  std::int64_t timestamp = 0;
  std::shared_ptr<Sample> sample;
};

/// IMFSourceReader.
class SourceReader : public win32::LiveObject {
 public:
  struct State;
  explicit SourceReader(std::unique_ptr<State> state);
  ~SourceReader();

  std::expected<void, Error> set_stream_selection(std::uint32_t stream, bool selected);
  /// MF_E_INVALIDSTREAMNUMBER past the last stream; MF_E_NO_MORE_TYPES past
  /// the one native type of a stream.
  std::expected<std::shared_ptr<MediaType>, Error> get_native_media_type(std::uint32_t stream,
                                                                         std::uint32_t index);
  /// NV12 on a video stream, PCM on an audio stream; anything else is
  /// MF_E_INVALIDMEDIATYPE.
  std::expected<void, Error> set_current_media_type(std::uint32_t stream, const MediaType& type);
  std::expected<std::shared_ptr<MediaType>, Error> get_current_media_type(std::uint32_t stream);
  std::expected<ReadSampleResult, Error> read_sample(std::uint32_t stream, std::uint32_t flags);

 private:
  std::unique_ptr<State> state_;
};

/// MFCreateSourceReaderFromURL. Files other than MP4 with H.264/HEVC video
/// are MF_E_UNSUPPORTED_BYTESTREAM_TYPE.
std::expected<std::shared_ptr<SourceReader>, Error> mf_create_source_reader_from_url(
    std::u16string_view url, std::shared_ptr<Attributes> attributes);

}  // namespace torvex::platform::media_foundation
