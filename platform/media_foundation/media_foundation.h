#pragma once
// Media Foundation stand-in: start-up, attribute stores, media types and
// sink-writer creation. Encoder transforms come later on the same base.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/win32/error.h"
#include "platform/win32/guid.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::media_foundation {

using win32::Error;
using win32::Guid;

/// MF_VERSION of the SDK the recorder targets.
inline constexpr std::uint32_t kMfVersion = 0x00020070;
inline constexpr std::uint32_t kMfStartupFull = 0;
inline constexpr win32::Hresult kMfEBadStartupVersion = win32::hresult(0xC00D36E3);
inline constexpr win32::Hresult kMfEPlatformNotInitialized = win32::hresult(0xC00D36B0);

/// MFStartup. A version other than kMfVersion is MF_E_BAD_STARTUP_VERSION.
std::expected<void, Error> mf_startup(std::uint32_t version, std::uint32_t flags);
/// MFShutdown: ends one start.
std::expected<void, Error> mf_shutdown();

/// IMFAttributes: typed values under GUID keys. Safe from any thread.
class Attributes : public win32::LiveObject {
 public:
  using Value = std::variant<std::uint32_t, std::uint64_t, double, Guid, std::u16string,
                             std::vector<std::uint8_t>, std::shared_ptr<void>>;

  void set_uint32(const Guid& key, std::uint32_t value);
  void set_uint64(const Guid& key, std::uint64_t value);
  void set_double(const Guid& key, double value);
  void set_guid(const Guid& key, const Guid& value);
  void set_string(const Guid& key, std::u16string value);
  void set_blob(const Guid& key, std::vector<std::uint8_t> value);
  void set_unknown(const Guid& key, std::shared_ptr<void> value);

  /// MF_E_ATTRIBUTENOTFOUND when absent, MF_E_INVALIDTYPE when of another type.
  std::expected<std::uint32_t, Error> get_uint32(const Guid& key) const;
  std::expected<std::uint64_t, Error> get_uint64(const Guid& key) const;
  std::expected<double, Error> get_double(const Guid& key) const;
  std::expected<Guid, Error> get_guid(const Guid& key) const;
  std::expected<std::u16string, Error> get_string(const Guid& key) const;
  std::expected<std::vector<std::uint8_t>, Error> get_blob(const Guid& key) const;
  std::expected<std::shared_ptr<void>, Error> get_unknown(const Guid& key) const;

  void delete_item(const Guid& key);
  std::size_t count() const;
  /// Copies every item into `other` (IMFAttributes::CopyAllItems).
  void copy_all_items(Attributes& other) const;

 private:
  template <class T>
  std::expected<T, Error> get(const Guid& key) const;
  void set(const Guid& key, Value value);

  mutable std::mutex mutex_;
  std::map<Guid, Value> items_;
};

/// IMFMediaType: an attribute store describing a stream format.
class MediaType : public Attributes {};

class Sample;
class CodecApi;

/// IMFSinkWriter writing an MP4 file (movie box last): H.264 from the
/// stand-in's encoder transforms (hardware when the store allows it and the
/// machine has one), AAC from the AAC transform. NV12 input of another size
/// is scaled. Lives on the thread that drives it; written samples are
/// encoded on a thread of its own, so the failure of one is the answer of a
/// later write or of `finalize` (sink_writer.cpp).
class SinkWriter : public win32::LiveObject {
 public:
  SinkWriter(std::u16string url, std::shared_ptr<Attributes> attributes);
  ~SinkWriter();
  const std::u16string& url() const { return url_; }
  const std::shared_ptr<Attributes>& attributes() const { return attributes_; }

  /// H.264 video or AAC audio output types only; answers the stream index.
  std::expected<std::uint32_t, Error> add_stream(const MediaType& output_type);
  /// NV12 for a video stream, 16-bit PCM for an audio stream.
  std::expected<void, Error> set_input_media_type(std::uint32_t stream, const MediaType& type,
                                                  const Attributes* encoding_parameters);
  /// The video encoder's codec interface (E_NOINTERFACE without one).
  std::expected<std::shared_ptr<CodecApi>, Error> get_service_for_stream(std::uint32_t stream);
  std::expected<void, Error> begin_writing();
  std::expected<void, Error> write_sample(std::uint32_t stream, const Sample& sample);
  std::expected<void, Error> send_stream_tick(std::uint32_t stream, std::int64_t timestamp);
  std::expected<void, Error> finalize();

  struct State;

 private:
  std::u16string url_;
  std::shared_ptr<Attributes> attributes_;
  std::unique_ptr<State> state_;
};

std::expected<std::shared_ptr<Attributes>, Error> mf_create_attributes(std::uint32_t initial_size);
std::expected<std::shared_ptr<MediaType>, Error> mf_create_media_type();
/// MFCreateSinkWriterFromURL without a byte stream: needs Media Foundation
/// started and a non-empty URL (E_INVALIDARG otherwise).
std::expected<std::shared_ptr<SinkWriter>, Error> mf_create_sink_writer_from_url(
    std::u16string_view url, std::shared_ptr<Attributes> attributes);

}  // namespace torvex::platform::media_foundation
