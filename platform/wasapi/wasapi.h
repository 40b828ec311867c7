#pragma once
// Stand-in for Windows Core Audio as the capture code calls it: the device
// enumerator, endpoints and their properties, audio and capture clients,
// wait events and process-loopback activation. Behind it is a simulated
// audio world (platform/wasapi/sim.h); every call can be made to fail.
// Objects may be used from the thread that made them only, as in the
// multithreaded apartment the capture threads join.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/win32/error.h"

namespace torvex::platform::wasapi {

using win32::Error;
using win32::Hresult;

inline constexpr Hresult kSFalse = 1;
inline constexpr Hresult kENotFound = win32::hresult(0x80070490);
inline constexpr Hresult kAudclntEDeviceInvalidated = win32::hresult(0x88890004);
inline constexpr Hresult kAudclntEUnsupportedFormat = win32::hresult(0x88890008);
inline constexpr Hresult kAudclntENotInitialized = win32::hresult(0x88890001);
inline constexpr Hresult kAudclntEOutOfOrder = win32::hresult(0x88890007);

inline constexpr std::uint32_t kStreamFlagsLoopback = 0x00020000;
inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;

inline constexpr std::uint32_t kBufferFlagsDataDiscontinuity = 0x1;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;
inline constexpr std::uint32_t kBufferFlagsTimestampError = 0x4;

inline constexpr std::uint32_t kDeviceStateActive = 0x1;
inline constexpr std::uint32_t kDeviceStateDisabled = 0x2;
inline constexpr std::uint32_t kDeviceStateNotPresent = 0x4;
inline constexpr std::uint32_t kDeviceStateUnplugged = 0x8;

inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

/// The virtual device process loopback is activated on.
inline constexpr std::string_view kProcessLoopbackDevice = "VAD\\Process_Loopback";

enum class DataFlow : std::uint8_t { Render, Capture };
enum class Role : std::uint8_t { Console, Multimedia, Communications };
enum class ShareMode : std::uint8_t { Shared, Exclusive };

/// WAVEFORMATEX, with the WAVEFORMATEXTENSIBLE tail when cb_size is 22.
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t cb_size = 0;
  std::uint16_t valid_bits_per_sample = 0;
  std::uint32_t channel_mask = 0;
  /// SubFormat is KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
  bool subformat_ieee_float = false;

  friend bool operator==(const WaveFormat&, const WaveFormat&) = default;
};

/// A property value: empty, a wide text, or another type (a number).
using PropVariant = std::variant<std::monostate, std::u16string, std::uint32_t>;

/// CoInitializeEx (multithreaded apartment): S_OK, or S_FALSE when already done.
std::expected<Hresult, Error> co_initialize_ex();
void co_uninitialize();

/// An auto-reset event (CreateEventW). Waits go through the process clock
/// (platform/clock/clock.h), so a test clock decides when a wait times out.
class Event {
 public:
  enum class Wait : std::uint8_t { Signaled, Timeout };

  void set();
  /// WaitForSingleObject; WAIT_FAILED comes back as an error.
  std::expected<Wait, Error> wait(std::chrono::milliseconds timeout);

  struct State;
  explicit Event(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

/// CreateEventW(auto-reset, unsignalled).
std::expected<Event, Error> create_event();
/// CloseHandle.
std::expected<void, Error> close_event(Event& event);

/// What GetBuffer hands out; `data` stays valid until ReleaseBuffer.
struct CaptureBuffer {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t device_position = 0;
  std::uint64_t qpc_position = 0;
};

class Stream;

/// IAudioCaptureClient.
class CaptureClient {
 public:
  explicit CaptureClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  std::expected<std::uint32_t, Error> get_next_packet_size();
  std::expected<CaptureBuffer, Error> get_buffer();
  std::expected<void, Error> release_buffer(std::uint32_t frames);

 private:
  std::shared_ptr<Stream> stream_;
};

/// IAudioClient.
class AudioClient {
 public:
  explicit AudioClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  std::expected<void, Error> initialize(ShareMode mode, std::uint32_t stream_flags,
                                        std::int64_t buffer_duration, std::int64_t periodicity,
                                        const WaveFormat& format);
  std::expected<void, Error> set_event_handle(const Event& event);
  /// GetService(IAudioCaptureClient).
  std::expected<std::shared_ptr<CaptureClient>, Error> get_capture_client();
  std::expected<void, Error> start();
  std::expected<void, Error> stop();

 private:
  std::shared_ptr<Stream> stream_;
};

/// IPropertyStore opened read-only.
class PropertyStore {
 public:
  explicit PropertyStore(PropVariant friendly_name) : friendly_name_(std::move(friendly_name)) {}
  /// GetValue(PKEY_Device_FriendlyName).
  std::expected<PropVariant, Error> friendly_name() const;

 private:
  PropVariant friendly_name_;
};

/// IMMDevice.
class Device {
 public:
  explicit Device(std::size_t index) : index_(index) {}
  /// GetId (the text CoTaskMemFree would free).
  std::expected<std::u16string, Error> get_id() const;
  std::expected<PropertyStore, Error> open_property_store() const;
  /// Activate(IAudioClient, CLSCTX_ALL, no parameters).
  std::expected<std::shared_ptr<AudioClient>, Error> activate_audio_client() const;

 private:
  std::size_t index_;
};

/// IMMDeviceCollection.
class DeviceCollection {
 public:
  explicit DeviceCollection(std::vector<std::size_t> devices) : devices_(std::move(devices)) {}
  std::expected<std::uint32_t, Error> get_count() const;
  std::expected<std::shared_ptr<Device>, Error> item(std::uint32_t index) const;

 private:
  std::vector<std::size_t> devices_;
};

/// IMMDeviceEnumerator.
class DeviceEnumerator {
 public:
  /// E_NOTFOUND when the role has no default endpoint.
  std::expected<std::shared_ptr<Device>, Error> get_default_audio_endpoint(DataFlow flow,
                                                                           Role role) const;
  /// E_NOTFOUND for an unknown id.
  std::expected<std::shared_ptr<Device>, Error> get_device(std::u16string_view id) const;
  std::expected<DeviceCollection, Error> enum_audio_endpoints(DataFlow flow,
                                                              std::uint32_t state_mask) const;
};

/// CoCreateInstance(CLSID_MMDeviceEnumerator, CLSCTX_ALL).
std::expected<std::shared_ptr<DeviceEnumerator>, Error> create_device_enumerator();

/// ActivateAudioInterfaceAsync on kProcessLoopbackDevice with process-loopback
/// parameters for `process_id`, waited for until it completes.
std::expected<std::shared_ptr<AudioClient>, Error> activate_process_loopback(
    std::uint32_t process_id, bool include_tree);

}  // namespace torvex::platform::wasapi
