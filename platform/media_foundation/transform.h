#pragma once
// Encoder transforms of the Media Foundation stand-in: H.264 or HEVC encoding
// of NV12 samples with libavcodec (libx264, libx265), synchronous or
// asynchronous, Direct3D 11 aware or fed from system memory, scriptable to
// misbehave (platform/media_foundation/sim.h). A transform lives on the
// thread that drives it; it starts no threads of its own.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "platform/media_foundation/media_foundation.h"
#include "platform/media_foundation/samples.h"
#include "platform/media_foundation/sim.h"

namespace torvex::platform::media_foundation {

/// A VARIANT as the codec API takes it: VT_BOOL or VT_UI4.
struct CodecValue {
  enum class Type : std::uint16_t { Bool = 11, UInt32 = 19 };
  Type type = Type::UInt32;
  std::uint32_t value = 0;  // VARIANT_TRUE is stored as 1
};

/// ICodecAPI.
class CodecApi {
 public:
  virtual ~CodecApi() = default;
  virtual std::expected<void, Error> set_value(const Guid& property, const CodecValue& value) = 0;
  virtual std::expected<CodecValue, Error> get_value(const Guid& property) const = 0;
};

struct MediaEvent {
  std::uint32_t type = 0;
  win32::Hresult status = 0;
};

/// IMFMediaEventGenerator, polled only: GetEvent with MF_EVENT_FLAG_NO_WAIT.
class MediaEventGenerator {
 public:
  virtual ~MediaEventGenerator() = default;
  /// MF_E_NO_EVENTS_AVAILABLE when the queue is empty.
  virtual std::expected<MediaEvent, Error> get_event_no_wait() = 0;
};

enum class Message : std::uint32_t {
  SetD3dManager = 0x2,
  CommandDrain = 0x1,
  NotifyBeginStreaming = 0x10000000,
  NotifyEndStreaming = 0x10000001,
  NotifyEndOfStream = 0x10000002,
  NotifyStartOfStream = 0x10000003,
};

struct OutputStreamInfo {
  std::uint32_t flags = 0;
  std::uint32_t size = 0;
  std::uint32_t alignment = 0;
};

/// One output buffer of ProcessOutput: the caller's sample, or none when
/// the transform provides samples; filled with the transform's sample.
struct OutputDataBuffer {
  std::shared_ptr<Sample> sample;
};

class Transform;
std::shared_ptr<Transform> make_encoder_transform(const sim::media_foundation::Encoder& encoder);

/// IMFTransform with its ICodecAPI and (asynchronous only) event faces.
class Transform : public win32::LiveObject,
                  public CodecApi,
                  public MediaEventGenerator,
                  public std::enable_shared_from_this<Transform> {
 public:
  ~Transform() override;

  /// E_NOTIMPL when scripted so.
  std::expected<std::shared_ptr<Attributes>, Error> get_attributes();
  /// E_NOINTERFACE without a codec API.
  std::expected<std::shared_ptr<CodecApi>, Error> query_codec_api();
  /// E_NOINTERFACE for a synchronous transform.
  std::expected<std::shared_ptr<MediaEventGenerator>, Error> query_event_generator();

  std::expected<void, Error> process_message(Message message,
                                             std::shared_ptr<DxgiDeviceManager> manager = nullptr);
  std::expected<void, Error> set_output_type(std::uint32_t stream, const MediaType& type,
                                             std::uint32_t flags);
  std::expected<void, Error> set_input_type(std::uint32_t stream, const MediaType& type,
                                            std::uint32_t flags);
  std::expected<std::shared_ptr<MediaType>, Error> get_output_current_type(
      std::uint32_t stream) const;
  std::expected<std::shared_ptr<MediaType>, Error> get_input_current_type(
      std::uint32_t stream) const;
  std::expected<OutputStreamInfo, Error> get_output_stream_info(std::uint32_t stream) const;
  /// MF_E_NOTACCEPTING while output waits to be collected.
  std::expected<void, Error> process_input(std::uint32_t stream,
                                           const std::shared_ptr<Sample>& sample,
                                           std::uint32_t flags);
  /// MF_E_TRANSFORM_NEED_MORE_INPUT when nothing is ready;
  /// MF_E_TRANSFORM_STREAM_CHANGE when the output type must be set again.
  std::expected<void, Error> process_output(std::uint32_t flags, OutputDataBuffer& buffer);

  std::expected<void, Error> set_value(const Guid& property, const CodecValue& value) override;
  std::expected<CodecValue, Error> get_value(const Guid& property) const override;
  std::expected<MediaEvent, Error> get_event_no_wait() override;

  /// Shut down by its activation object: every later call fails.
  void shut_down();

  struct Impl;

 private:
  friend std::shared_ptr<Transform> make_encoder_transform(
      const sim::media_foundation::Encoder& encoder);
  explicit Transform(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace torvex::platform::media_foundation
