#pragma once
// Direct3D 11 stand-in: devices on the simulated adapters, their immediate
// contexts, and textures held as CPU buffers. A texture belongs to the device
// that made it; a context refuses textures of another device, and a mapped
// staging texture has a row pitch wider than its row, so device mix-ups and
// pitch mistakes fail in tests instead of passing by luck.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/dxgi/dxgi.h"
#include "platform/win32/error.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::d3d11 {

using win32::Error;

enum class FeatureLevel : std::uint32_t {
  Level9_1 = 0x9100,
  Level9_2 = 0x9200,
  Level9_3 = 0x9300,
  Level10_0 = 0xA000,
  Level10_1 = 0xA100,
  Level11_0 = 0xB000,
  Level11_1 = 0xB100,
};

enum class DriverType : std::uint32_t {
  Unknown = 0,
  Hardware = 1,
  Reference = 2,
  Null = 3,
  Software = 4,
  Warp = 5,
};

inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kSdkVersion = 7;

inline constexpr std::uint32_t kFormatR8G8B8A8Unorm = 28;
inline constexpr std::uint32_t kFormatB8G8R8A8Unorm = 87;
inline constexpr std::uint32_t kFormatNv12 = 103;

enum Usage : std::uint32_t {
  kUsageDefault = 0,
  kUsageImmutable = 1,
  kUsageDynamic = 2,
  kUsageStaging = 3,
};

inline constexpr std::uint32_t kBindShaderResource = 0x8;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;
inline constexpr std::uint32_t kCpuAccessWrite = 0x10000;
inline constexpr std::uint32_t kCpuAccessRead = 0x20000;

struct SampleDesc {
  std::uint32_t count = 1;
  std::uint32_t quality = 0;
  friend bool operator==(const SampleDesc&, const SampleDesc&) = default;
};

/// D3D11_TEXTURE2D_DESC.
struct Texture2DDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint32_t array_size = 1;
  std::uint32_t format = 0;
  SampleDesc sample_desc;
  std::uint32_t usage = kUsageDefault;
  std::uint32_t bind_flags = 0;
  std::uint32_t cpu_access_flags = 0;
  std::uint32_t misc_flags = 0;
  friend bool operator==(const Texture2DDesc&, const Texture2DDesc&) = default;
};

struct Box {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t front = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;
  std::uint32_t back = 1;
};

enum class MapType : std::uint32_t {
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  WriteDiscard = 4,
  WriteNoOverwrite = 5,
};

struct MappedSubresource {
  std::uint8_t* data = nullptr;
  std::uint32_t row_pitch = 0;
  std::uint32_t depth_pitch = 0;
};

/// Initial contents of a new texture: rows of `pitch` bytes.
struct SubresourceData {
  const std::uint8_t* data = nullptr;
  std::uint32_t pitch = 0;
};

class Device;

/// A 2D texture: its description and a CPU buffer of rows of `pitch()`
/// bytes (NV12: the luma rows, then the interleaved chroma rows).
class Texture2D : public win32::LiveObject {
 public:
  Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc);

  const Texture2DDesc& desc() const { return desc_; }
  /// The device that owns the texture.
  const std::shared_ptr<Device>& device() const { return device_; }
  std::uint32_t pitch() const { return pitch_; }
  /// Rows in the buffer (NV12: height * 3 / 2).
  std::uint32_t rows() const { return rows_; }
  /// The bytes of one row that carry pixels.
  std::uint32_t row_bytes() const { return row_bytes_; }

  /// The stand-in's storage, for the simulated producers and consumers.
  std::span<std::uint8_t> storage() { return storage_; }
  std::span<const std::uint8_t> storage() const { return storage_; }

  bool mapped() const { return mapped_; }

 private:
  friend class DeviceContext;
  std::shared_ptr<Device> device_;
  Texture2DDesc desc_;
  std::uint32_t row_bytes_ = 0;
  std::uint32_t pitch_ = 0;
  std::uint32_t rows_ = 0;
  std::vector<std::uint8_t> storage_;
  bool mapped_ = false;
};

class RenderTargetView : public win32::LiveObject {
 public:
  explicit RenderTargetView(std::shared_ptr<Texture2D> texture) : texture_(std::move(texture)) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
};

/// The immediate context of a device. Keeps its device alive.
class DeviceContext : public win32::LiveObject {
 public:
  explicit DeviceContext(std::shared_ptr<Device> device);

  const std::shared_ptr<Device>& device() const { return device_; }

  /// Whole-texture copy between textures of this device with the same size
  /// and format.
  std::expected<void, Error> copy_resource(Texture2D& destination, const Texture2D& source);
  /// Copies `box` of the source (whole texture when absent) to (x, y) of the
  /// destination. Subresource 0 only; the region must fit both textures.
  std::expected<void, Error> copy_subresource_region(Texture2D& destination,
                                                     std::uint32_t destination_subresource,
                                                     std::uint32_t x, std::uint32_t y,
                                                     std::uint32_t z, const Texture2D& source,
                                                     std::uint32_t source_subresource,
                                                     const std::optional<Box>& box);
  /// Fills a BGRA or RGBA render target with the colour (R, G, B, A in 0..1).
  std::expected<void, Error> clear_render_target_view(RenderTargetView& view,
                                                      const std::array<float, 4>& rgba);
  /// Maps a staging texture for the CPU access its description allows.
  std::expected<MappedSubresource, Error> map(Texture2D& texture, std::uint32_t subresource,
                                              MapType type, std::uint32_t flags);
  void unmap(Texture2D& texture, std::uint32_t subresource);

 private:
  bool owns(const Texture2D& texture) const;
  std::shared_ptr<Device> device_;
};

/// ID3D10Multithread of a device.
class Multithread : public win32::LiveObject {
 public:
  explicit Multithread(std::shared_ptr<Device> device) : device_(std::move(device)) {}
  /// Returns the previous setting.
  bool set_multithread_protected(bool on);
  bool get_multithread_protected() const;

 private:
  std::shared_ptr<Device> device_;
};

class Device : public win32::LiveObject, public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<dxgi::Adapter> adapter, FeatureLevel level);

  FeatureLevel feature_level() const { return level_; }
  /// A number unique to this device in the process.
  std::uint64_t id() const { return id_; }
  const std::shared_ptr<dxgi::Adapter>& adapter() const { return adapter_; }

  /// The device's one immediate context (made again if nobody holds it).
  std::shared_ptr<DeviceContext> immediate_context();

  std::expected<std::shared_ptr<Texture2D>, Error> create_texture2d(
      const Texture2DDesc& desc, std::optional<SubresourceData> initial = std::nullopt);
  std::expected<std::shared_ptr<RenderTargetView>, Error> create_render_target_view(
      const std::shared_ptr<Texture2D>& texture);

  /// The IDXGIDevice / IDXGIDevice4 face.
  std::expected<std::shared_ptr<dxgi::Device>, Error> query_dxgi_device();
  /// The ID3D10Multithread face.
  std::expected<std::shared_ptr<Multithread>, Error> query_multithread();

 private:
  friend class Multithread;
  std::shared_ptr<dxgi::Adapter> adapter_;
  FeatureLevel level_;
  std::uint64_t id_;
  std::mutex mutex_;
  std::weak_ptr<DeviceContext> context_;
  bool multithread_protected_ = false;
};

struct CreatedDevice {
  std::shared_ptr<Device> device;
  FeatureLevel feature_level = FeatureLevel::Level9_1;
  std::shared_ptr<DeviceContext> context;
};

/// D3D11CreateDevice. With an adapter the driver type must be Unknown;
/// without one, Hardware picks the machine's first adapter. The level is the
/// first of `levels` the adapter reaches (an empty list asks for 11_0 and
/// below). Failures: the adapter's scripted device failure, E_INVALIDARG
/// for bad arguments, DXGI_ERROR_UNSUPPORTED with no adapter or no level.
std::expected<CreatedDevice, Error> create_device(const std::shared_ptr<dxgi::Adapter>& adapter,
                                                  DriverType driver_type, std::uint32_t flags,
                                                  std::span<const FeatureLevel> levels,
                                                  std::uint32_t sdk_version);

/// Bytes per pixel of the formats the stand-in stores (NV12: 1, the luma).
std::optional<std::uint32_t> bytes_per_pixel(std::uint32_t format);
// A float channel in [0, 1] as a rounded byte (out-of-range values clamped).
std::uint8_t unit_to_byte(float v);

}  // namespace torvex::platform::d3d11
