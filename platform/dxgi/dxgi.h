#pragma once
// DXGI stand-in: the factory, graphics adapters, their outputs (monitors)
// and desktop duplication, over the simulated machine of
// platform/dxgi/sim.h. Interface queries that return the same object are
// methods returning it again; each can fail where the real query can.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/win32/error.h"
#include "platform/win32/live_objects.h"

namespace torvex::platform::dxgi {

using win32::Error;

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorIntel = 0x8086;

/// A locally unique adapter id.
struct Luid {
  std::uint32_t low_part = 0;
  std::int32_t high_part = 0;

  /// High part in the upper 32 bits.
  std::uint64_t value() const {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high_part)) << 32) | low_part;
  }
  friend bool operator==(const Luid&, const Luid&) = default;
};

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
  friend bool operator==(const Rational&, const Rational&) = default;
};

enum class Rotation : std::uint32_t {
  Unspecified = 0,
  Identity = 1,
  Rotate90 = 2,
  Rotate180 = 3,
  Rotate270 = 4,
};

/// A monitor handle (HMONITOR).
using Hmonitor = std::uintptr_t;

struct AdapterDesc1 {
  std::u16string description;
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t sub_sys_id = 0;
  std::uint32_t revision = 0;
  std::uint64_t dedicated_video_memory = 0;
  std::uint64_t dedicated_system_memory = 0;
  std::uint64_t shared_system_memory = 0;
  Luid adapter_luid;
  std::uint32_t flags = 0;
};

struct OutputDesc {
  /// Up to 31 UTF-16 units, as "\\\\.\\DISPLAY1".
  std::u16string device_name;
  Rect desktop_coordinates;
  bool attached_to_desktop = false;
  Rotation rotation = Rotation::Unspecified;
  Hmonitor monitor = 0;
};

struct ModeDesc {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rational refresh_rate;
  std::uint32_t format = 0;
  std::uint32_t scanline_ordering = 0;
  std::uint32_t scaling = 0;
};

struct OutduplDesc {
  /// The monitor's mode in its native (unrotated) orientation.
  ModeDesc mode_desc;
  Rotation rotation = Rotation::Unspecified;
  bool desktop_image_in_system_memory = false;
};

class Adapter;
class Output;
class OutputDuplication;

/// The IDXGIDevice (and IDXGIDevice4) face of a Direct3D 11 device. Keeps the
/// device alive while held.
class Device : public win32::LiveObject {
 public:
  Device(std::shared_ptr<const void> owner, std::uint64_t device_id,
         std::shared_ptr<Adapter> adapter);

  /// The adapter the device was created on.
  std::expected<std::shared_ptr<Adapter>, Error> get_adapter() const;

  /// Identity of the Direct3D 11 device behind this face.
  std::uint64_t device_id() const { return device_id_; }
  /// The Direct3D 11 device behind this face.
  const std::shared_ptr<const void>& owner() const { return owner_; }

 private:
  std::shared_ptr<const void> owner_;
  std::uint64_t device_id_;
  std::shared_ptr<Adapter> adapter_;
};

class Adapter : public win32::LiveObject, public std::enable_shared_from_this<Adapter> {
 public:
  /// The adapter at `index` of the simulated machine, as it is now.
  explicit Adapter(std::size_t index);

  std::expected<AdapterDesc1, Error> get_desc1() const;
  /// The IDXGIAdapter face of this adapter.
  std::expected<std::shared_ptr<Adapter>, Error> query_adapter();
  /// DXGI_ERROR_NOT_FOUND past the last output.
  std::expected<std::shared_ptr<Output>, Error> enum_outputs(std::uint32_t index);

  std::size_t index() const { return index_; }
  const Luid& luid() const { return luid_; }

 private:
  std::size_t index_;
  Luid luid_;
};

class Output : public win32::LiveObject, public std::enable_shared_from_this<Output> {
 public:
  Output(std::size_t adapter_index, Luid adapter_luid, std::size_t monitor_index);

  std::expected<OutputDesc, Error> get_desc() const;
  /// The IDXGIOutput6 face of this output.
  std::expected<std::shared_ptr<Output>, Error> query_output6();
  /// Duplicates this output for `device`, which must live on the output's
  /// adapter.
  std::expected<std::shared_ptr<OutputDuplication>, Error> duplicate_output(const Device& device);
  /// The monitor's refresh rate, as the topology has it now.
  Rational refresh_rate() const;

 private:
  std::size_t adapter_index_;
  Luid adapter_luid_;
  std::size_t monitor_index_;
};

class OutputDuplication : public win32::LiveObject {
 public:
  explicit OutputDuplication(OutduplDesc desc, Hmonitor monitor = 0,
                             std::shared_ptr<const void> device = {})
      : desc_(desc), monitor_(monitor), device_(std::move(device)) {}

  OutduplDesc get_desc() const { return desc_; }
  /// The duplicated monitor and the Direct3D 11 device the frames live on
  /// (platform/dxgi/duplication.h acquires them).
  Hmonitor monitor() const { return monitor_; }
  const std::shared_ptr<const void>& device() const { return device_; }
  /// A frame is acquired and not yet released.
  bool frame_held() const { return frame_held_; }
  void set_frame_held(bool held) { frame_held_ = held; }

 private:
  OutduplDesc desc_;
  Hmonitor monitor_;
  bool frame_held_ = false;
  std::shared_ptr<const void> device_;
};

class Factory : public win32::LiveObject {
 public:
  /// DXGI_ERROR_NOT_FOUND past the last adapter.
  std::expected<std::shared_ptr<Adapter>, Error> enum_adapters1(std::uint32_t index);
};

/// CreateDXGIFactory1.
std::expected<std::shared_ptr<Factory>, Error> create_dxgi_factory1();

}  // namespace torvex::platform::dxgi
