/*
 * Simulates a Direct3D 11 device on the CPU, with each texture held as a buffer of bytes.
 * create_device picks an adapter and a feature level from the dxgi simulation; the device then
 * makes textures and views, and its immediate context copies, clears and maps them directly in
 * those buffers. Calls that break a rule get an error, and the context also counts its refusals.
 * Creation and query calls consult one shared fault table, through which tests script failures.
 */
#include "platform/d3d11/d3d11.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "platform/d3d11/faults.h"
#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/win32/fault.h"

namespace torvex::platform::d3d11 {
namespace sim = platform::sim::d3d11;

// One table for the process, built on first use. For texture creation and the two queries, a
// scripted code of 0 means success with a null pointer, so callers can be tested against that
// result too.
win32::FaultTable<sim::Point>& faults() {
  static win32::FaultTable<sim::Point> table;
  return table;
}

namespace {

std::atomic<std::uint64_t> g_refused{0};
std::atomic<std::uint64_t> g_devices{0};
// Not put back by the simulation's reset, so a device from before a reset never shares its id with
// a later one.
std::atomic<std::uint64_t> g_next_id{1};

// A refusal is counted as well as returned, so a caller that drops the
// result still shows in tests.
std::unexpected<Error> refuse(win32::Hresult code = win32::kEInvalidArg) {
  // Relaxed order is enough, as the counter publishes no other data.
  g_refused.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(Error{code});
}

// Rows wider than their pixels, always: pitch bugs must not pass by luck on
// widths that happen to be a multiple of 256.
std::uint32_t padded_pitch(std::uint32_t row_bytes) { return (row_bytes / 256 + 1) * 256; }

}  // namespace

// Clamping comes first so that the cast stays in range; adding 0.5 rounds to nearest. 0.5 gives
// 127.5 + 0.5 = 128, and 1.7 gives 255.
std::uint8_t unit_to_byte(float v) {
  float clamped = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(clamped * 255.0f + 0.5f);
}

// Also serves as the test for supported formats. NV12 counts one byte per pixel because a luma row
// has one byte per column, and a chroma row has width / 2 pairs of two bytes, the same size.
std::optional<std::uint32_t> bytes_per_pixel(std::uint32_t format) {
  switch (format) {
    case kFormatR8G8B8A8Unorm:
    case kFormatB8G8R8A8Unorm:
      return 4;
    case kFormatNv12:
      return 1;
    default:
      return std::nullopt;
  }
}

Texture2D::Texture2D(std::shared_ptr<Device> device, const Texture2DDesc& desc)
    : device_(std::move(device)), desc_(desc) {
  // create_texture2d turns unknown formats away beforehand, so the fallback of 4 matters only for
  // a texture constructed directly.
  row_bytes_ = desc.width * bytes_per_pixel(desc.format).value_or(4);
  // A 64 pixel RGBA row has 256 bytes and gets a pitch of 512; a 50 pixel row has 200 and gets
  // 256.
  pitch_ = padded_pitch(row_bytes_);
  // NV12 puts its half-height chroma plane below the luma plane in the same buffer: a height of 4
  // gives 6 rows.
  rows_ = desc.format == kFormatNv12 ? desc.height + desc.height / 2 : desc.height;
  storage_.assign(static_cast<std::size_t>(pitch_) * rows_, 0);
}

DeviceContext::DeviceContext(std::shared_ptr<Device> device) : device_(std::move(device)) {}

// Devices are compared by id, and a texture without a device belongs to no context.
bool DeviceContext::owns(const Texture2D& texture) const {
  return texture.device() != nullptr && texture.device()->id() == device_->id();
}

std::expected<void, Error> DeviceContext::copy_resource(Texture2D& destination,
                                                        const Texture2D& source) {
  if (!owns(destination) || !owns(source) || &destination == &source) {
    return refuse();
  }
  const auto& d = destination.desc();
  const auto& s = source.desc();
  if (d.width != s.width || d.height != s.height || d.format != s.format ||
      d.usage == kUsageImmutable || destination.mapped() || source.mapped()) {
    return refuse();
  }
  // Equal width, height and format give equal pitch and row count, so the whole buffer can be
  // copied, padding included.
  destination.storage_ = source.storage_;
  return {};
}

std::expected<void, Error> DeviceContext::copy_subresource_region(
    Texture2D& destination, std::uint32_t destination_subresource, std::uint32_t x, std::uint32_t y,
    std::uint32_t z, const Texture2D& source, std::uint32_t source_subresource,
    const std::optional<Box>& box) {
  if (!owns(destination) || !owns(source) || &destination == &source) {
    return refuse();
  }
  const auto& d = destination.desc();
  const auto& s = source.desc();
  if (destination_subresource != 0 || source_subresource != 0 || z != 0 || d.format != s.format ||
      d.usage == kUsageImmutable || destination.mapped() || source.mapped()) {
    return refuse();
  }
  Box region = box.value_or(Box{0, 0, 0, s.width, s.height, 1});
  // Tested before the bounds, so an empty or inverted box succeeds wherever it lies, and the
  // unsigned subtractions below cannot wrap.
  if (region.right <= region.left || region.bottom <= region.top) {
    return {};  // an empty box copies nothing
  }
  std::uint32_t width = region.right - region.left;
  std::uint32_t height = region.bottom - region.top;
  bool nv12 = d.format == kFormatNv12;
  // The sums are widened because x + width could wrap in 32 bits and pass the test. OR-ing the
  // NV12 values leaves the lowest bit set if even one is odd; chroma is shared by 2 by 2 pixels,
  // so all must be even.
  if (region.right > s.width || region.bottom > s.height || std::uint64_t{x} + width > d.width ||
      std::uint64_t{y} + height > d.height ||
      (nv12 && ((region.left | region.top | x | y | width | height) & 1) != 0)) {
    return refuse();
  }
  std::uint32_t bpp = *bytes_per_pixel(d.format);
  // Goes row by row because the two textures may differ in width and so in pitch.
  auto copy_rows = [&](std::uint32_t src_row0, std::uint32_t dst_row0, std::uint32_t rows) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint8_t* from =
          source.storage_.data() + std::size_t{src_row0 + r} * source.pitch_ + region.left * bpp;
      std::uint8_t* to = destination.storage_.data() +
                         std::size_t{dst_row0 + r} * destination.pitch_ + std::size_t{x} * bpp;
      std::memcpy(to, from, std::size_t{width} * bpp);
    }
  };
  copy_rows(region.top, y, height);
  // With a source 64 high, a region top of 16 and a height of 8, the chroma copy reads 4 rows
  // starting at row 64 + 8 = 72.
  if (nv12) {
    // Chroma rows: half as many, starting after the luma rows; each row has
    // width/2 UV pairs, which is `width` bytes at the same x offset.
    copy_rows(s.height + region.top / 2, d.height + y / 2, height / 2);
  }
  return {};
}

std::expected<void, Error> DeviceContext::clear_render_target_view(
    RenderTargetView& view, const std::array<float, 4>& rgba) {
  auto& texture = *view.texture();
  if (!owns(texture) || texture.mapped()) {
    return refuse();
  }
  std::array<std::uint8_t, 4> pixel{};
  // The bytes follow the format's memory order: opaque red is 00 00 FF FF in BGRA and FF 00 00 FF
  // in RGBA. Other formats, NV12 among them, are refused.
  switch (texture.desc().format) {
    case kFormatB8G8R8A8Unorm:
      pixel = {unit_to_byte(rgba[2]), unit_to_byte(rgba[1]), unit_to_byte(rgba[0]),
               unit_to_byte(rgba[3])};
      break;
    case kFormatR8G8B8A8Unorm:
      pixel = {unit_to_byte(rgba[0]), unit_to_byte(rgba[1]), unit_to_byte(rgba[2]),
               unit_to_byte(rgba[3])};
      break;
    default:
      return refuse();
  }
  for (std::uint32_t row = 0; row < texture.rows_; ++row) {
    std::uint8_t* line = texture.storage_.data() + std::size_t{row} * texture.pitch_;
    // Stops at the width, not the pitch, so padding bytes keep their content.
    for (std::uint32_t col = 0; col < texture.desc().width; ++col) {
      std::memcpy(line + std::size_t{col} * 4, pixel.data(), 4);
    }
  }
  return {};
}

std::expected<MappedSubresource, Error> DeviceContext::map(Texture2D& texture,
                                                           std::uint32_t subresource, MapType type,
                                                           std::uint32_t flags) {
  if (!owns(texture) || subresource != 0 || flags != 0 || texture.mapped()) {
    return refuse();
  }
  const auto& desc = texture.desc();
  if (desc.usage != kUsageStaging) {
    return refuse();
  }
  bool reads = type == MapType::Read || type == MapType::ReadWrite;
  // Every type other than Read counts as writing, so ReadWrite needs both access flags.
  bool writes = type != MapType::Read;
  if ((reads && (desc.cpu_access_flags & kCpuAccessRead) == 0) ||
      (writes && (desc.cpu_access_flags & kCpuAccessWrite) == 0)) {
    return refuse();
  }
  // Blocks copies, clears and a second map until unmap. The pointer handed out is the texture's
  // own buffer, not a copy, so CPU writes land there directly and it must not be used once the
  // texture is gone.
  texture.mapped_ = true;
  return MappedSubresource{texture.storage_.data(), texture.pitch_,
                           static_cast<std::uint32_t>(texture.storage_.size())};
}

void DeviceContext::unmap(Texture2D& texture, std::uint32_t subresource) {
  // There is no result to carry an error, so a wrong unmap shows only in the refusal counter.
  if (!owns(texture) || subresource != 0 || !texture.mapped()) {
    (void)refuse();
    return;
  }
  texture.mapped_ = false;
}

// Returns the previous setting. The flag lives in the device, so every Multithread object of that
// device sees the same value.
bool Multithread::set_multithread_protected(bool on) {
  std::lock_guard lock(device_->mutex_);
  return std::exchange(device_->multithread_protected_, on);
}

bool Multithread::get_multithread_protected() const {
  std::lock_guard lock(device_->mutex_);
  return device_->multithread_protected_;
}

Device::Device(std::shared_ptr<dxgi::Adapter> adapter, FeatureLevel level)
    : adapter_(std::move(adapter)), level_(level), id_(g_next_id.fetch_add(1)) {}

// The context owns the device, so the device keeps only a weak reference; a strong one would form
// a cycle and neither would be freed. While someone holds the context, callers get that same
// object; after that a new one is made. The lock stops two threads from making one each.
std::shared_ptr<DeviceContext> Device::immediate_context() {
  std::lock_guard lock(mutex_);
  auto context = context_.lock();
  if (!context) {
    context = std::make_shared<DeviceContext>(shared_from_this());
    context_ = context;
  }
  return context;
}

std::expected<std::shared_ptr<Texture2D>, Error> Device::create_texture2d(
    const Texture2DDesc& desc, std::optional<SubresourceData> initial) {
  // Scripted faults come before the argument checks, so they answer even for a bad description.
  if (auto code = faults().at(sim::Point::CreateTexture)) {
    if (*code == 0) {
      return std::shared_ptr<Texture2D>();
    }
    return std::unexpected(Error{*code});
  }
  auto bpp = bytes_per_pixel(desc.format);
  bool staging = desc.usage == kUsageStaging;
  // Staging textures can't be bound, and only they may be read by the CPU. An immutable texture
  // needs its data now, because the context refuses to copy into it later. NV12 needs even sides
  // for its shared chroma.
  if (!bpp || desc.width == 0 || desc.height == 0 || desc.width > 16384 || desc.height > 16384 ||
      desc.mip_levels != 1 || desc.array_size != 1 || desc.sample_desc.count != 1 ||
      (desc.format == kFormatNv12 && ((desc.width | desc.height) & 1) != 0) ||
      (staging && desc.bind_flags != 0) || (!staging && (desc.cpu_access_flags & kCpuAccessRead)) ||
      (desc.usage == kUsageImmutable && !initial)) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  auto texture = std::make_shared<Texture2D>(shared_from_this(), desc);
  if (initial) {
    // A pitch shorter than a row would make source rows overlap.
    if (initial->data == nullptr || initial->pitch < texture->row_bytes()) {
      return std::unexpected(Error{win32::kEInvalidArg});
    }
    // Caller and texture usually differ in pitch, so each row is copied alone. For NV12 the row
    // count includes chroma, so the caller's data must carry those rows straight after the luma,
    // at the same pitch.
    for (std::uint32_t row = 0; row < texture->rows(); ++row) {
      std::memcpy(texture->storage().data() + std::size_t{row} * texture->pitch(),
                  initial->data + std::size_t{row} * initial->pitch, texture->row_bytes());
    }
  }
  return texture;
}

std::expected<std::shared_ptr<RenderTargetView>, Error> Device::create_render_target_view(
    const std::shared_ptr<Texture2D>& texture) {
  // The texture must come from this very device and have been created with the render target flag.
  if (!texture || texture->device().get() != this ||
      (texture->desc().bind_flags & kBindRenderTarget) == 0) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  return std::make_shared<RenderTargetView>(texture);
}

std::expected<std::shared_ptr<dxgi::Device>, Error> Device::query_dxgi_device() {
  if (auto code = faults().at(sim::Point::QueryDxgiDevice)) {
    if (*code == 0) {
      return std::shared_ptr<dxgi::Device>();
    }
    return std::unexpected(Error{*code});
  }
  // Every query makes a new object, but all carry this device's id and adapter.
  return std::make_shared<dxgi::Device>(shared_from_this(), id_, adapter_);
}

std::expected<std::shared_ptr<Multithread>, Error> Device::query_multithread() {
  if (auto code = faults().at(sim::Point::QueryMultithread)) {
    if (*code == 0) {
      return std::shared_ptr<Multithread>();
    }
    return std::unexpected(Error{*code});
  }
  return std::make_shared<Multithread>(shared_from_this());
}

std::expected<CreatedDevice, Error> create_device(const std::shared_ptr<dxgi::Adapter>& adapter,
                                                  DriverType driver_type, std::uint32_t /*flags*/,
                                                  std::span<const FeatureLevel> levels,
                                                  std::uint32_t sdk_version) {
  if (sdk_version != kSdkVersion) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  // An explicit adapter goes with Unknown, and no adapter goes with Hardware; other pairs are
  // invalid.
  if (adapter ? driver_type != DriverType::Unknown : driver_type != DriverType::Hardware) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  if (auto code = faults().at(sim::Point::CreateDevice)) {
    return std::unexpected(Error{*code});
  }
  // Without an adapter the first one of the simulated machine is used; an empty machine then fails
  // the range check below.
  std::size_t index = adapter ? adapter->index() : 0;
  auto machine = platform::sim::dxgi::adapters();
  if (index >= machine.size()) {
    return std::unexpected(Error{win32::kDxgiErrorUnsupported});
  }
  const auto& record = machine[index];
  if (record.device_failure) {
    return std::unexpected(Error{*record.device_failure});
  }
  // Static because levels is a span and only points at the array.
  static constexpr FeatureLevel kDefaultLevels[] = {
      FeatureLevel::Level11_0, FeatureLevel::Level10_1, FeatureLevel::Level10_0,
      FeatureLevel::Level9_3,  FeatureLevel::Level9_2,  FeatureLevel::Level9_1};
  if (levels.empty()) {
    levels = kDefaultLevels;
  }
  std::optional<FeatureLevel> chosen;
  // The caller's order decides, not the highest level: listing 10_0 before 11_0 gives 10_0 even on
  // an adapter that can do 11_0.
  for (FeatureLevel level : levels) {
    if (static_cast<std::uint32_t>(level) <= record.best_feature_level) {
      chosen = level;
      break;
    }
  }
  if (!chosen) {
    return std::unexpected(Error{win32::kDxgiErrorUnsupported});
  }
  // Filled in so that the device has an adapter to pass on in query_dxgi_device.
  auto on_adapter = adapter ? adapter : std::make_shared<dxgi::Adapter>(index);
  auto device = std::make_shared<Device>(std::move(on_adapter), *chosen);
  g_devices.fetch_add(1, std::memory_order_relaxed);
  CreatedDevice created;
  // Taken before the device pointer is moved away. The result holds the context strongly, which
  // keeps it alive, since the device itself does not.
  created.context = device->immediate_context();
  created.feature_level = *chosen;
  created.device = std::move(device);
  return created;
}

}  // namespace torvex::platform::d3d11

namespace torvex::platform::sim::d3d11 {

void fail_at(Point point, Hresult code) { platform::d3d11::faults().set(point, code); }
void clear(Point point) { platform::d3d11::faults().clear(point); }
std::uint64_t refused_calls() { return platform::d3d11::g_refused.load(); }
std::uint64_t devices_created() { return platform::d3d11::g_devices.load(); }

// Clears the faults, the video simulation and both counters. Existing devices and textures are
// untouched, and a mapped texture stays mapped.
void reset() {
  platform::d3d11::faults().reset();
  platform::d3d11::reset_video_sim();
  platform::d3d11::g_refused = 0;
  platform::d3d11::g_devices = 0;
}

}  // namespace torvex::platform::sim::d3d11
