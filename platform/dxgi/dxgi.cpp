/*
 * Simulates adapters and their monitors from a list of records that the sim functions replace as a
 * whole. Adapter and Output objects hold only indices and the adapter's luid; descriptions,
 * refresh rates and enumeration look the record up again, so they follow a changed list and find
 * nothing once their entry is gone. Calls that return objects first consult a fault table, which
 * can force an error or an empty success. Control runs from factory to adapter to output to
 * duplication, whose description is fixed when it is created.
 */
#include "platform/dxgi/dxgi.h"

#include <mutex>
#include <utility>

#include "platform/dxgi/sim.h"
#include "platform/win32/fault.h"

namespace torvex::platform::dxgi {
namespace sim = platform::sim::dxgi;

namespace {

struct Machine {
  std::mutex mutex;
  std::vector<sim::Adapter> adapters;
};

Machine& machine() {
  static Machine m;
  return m;
}

win32::FaultTable<sim::Point>& faults() {
  static win32::FaultTable<sim::Point> table;
  return table;
}

// Returns a copy made under the lock, so callers can read the record without holding the mutex
// while another thread replaces the list.
std::optional<sim::Adapter> adapter_at(std::size_t index) {
  auto& m = machine();
  std::lock_guard lock(m.mutex);
  if (index >= m.adapters.size()) {
    return std::nullopt;
  }
  return m.adapters[index];
}

// The scripted failure of `point`, as the error an object-returning call
// reports (code 0 included: the caller sees an empty success as a failure).
template <class T>
std::optional<std::expected<T, Error>> scripted(sim::Point point) {
  // Three outcomes: no fault gives nullopt and the caller carries on; code 0 gives a success
  // holding T{}, a null pointer for the shared_ptr types used here; any other code gives that
  // error.
  if (auto code = faults().at(point)) {
    if (*code == 0) {
      return std::expected<T, Error>(T{});
    }
    return std::expected<T, Error>(std::unexpected(Error{*code}));
  }
  return std::nullopt;
}

}  // namespace

Device::Device(std::shared_ptr<const void> owner, std::uint64_t device_id,
               std::shared_ptr<Adapter> adapter)
    : owner_(std::move(owner)), device_id_(device_id), adapter_(std::move(adapter)) {}

std::expected<std::shared_ptr<Adapter>, Error> Device::get_adapter() const {
  if (auto failed = scripted<std::shared_ptr<Adapter>>(sim::Point::GetAdapter)) {
    return *failed;
  }
  return adapter_;
}

Adapter::Adapter(std::size_t index) : index_(index) {
  // The luid is read once here and keeps its default if the index is out of range, while get_desc1
  // reads the current record. After the list is replaced the two can differ.
  if (auto record = adapter_at(index)) {
    luid_ = record->luid;
  }
}

std::expected<AdapterDesc1, Error> Adapter::get_desc1() const {
  auto record = adapter_at(index_);
  if (!record) {
    return std::unexpected(Error{win32::kDxgiErrorNotFound});
  }
  if (record->desc_failure) {
    return std::unexpected(Error{*record->desc_failure});
  }
  AdapterDesc1 desc;
  desc.description = record->description;
  desc.vendor_id = record->vendor_id;
  desc.device_id = record->device_id;
  desc.dedicated_video_memory = record->dedicated_video_memory;
  desc.adapter_luid = record->luid;
  return desc;
}

std::expected<std::shared_ptr<Adapter>, Error> Adapter::query_adapter() {
  if (auto failed = scripted<std::shared_ptr<Adapter>>(sim::Point::QueryAdapter)) {
    return *failed;
  }
  // Needs the object to be owned by a shared_ptr already, as enum_adapters1 ensures with
  // make_shared; otherwise shared_from_this throws std::bad_weak_ptr.
  return shared_from_this();
}

std::expected<std::shared_ptr<Output>, Error> Adapter::enum_outputs(std::uint32_t index) {
  if (auto failed = scripted<std::shared_ptr<Output>>(sim::Point::EnumOutputs)) {
    return *failed;
  }
  auto record = adapter_at(index_);
  if (!record || index >= record->monitors.size()) {
    return std::unexpected(Error{win32::kDxgiErrorNotFound});
  }
  return std::make_shared<Output>(index_, luid_, index);
}

Output::Output(std::size_t adapter_index, Luid adapter_luid, std::size_t monitor_index)
    : adapter_index_(adapter_index), adapter_luid_(adapter_luid), monitor_index_(monitor_index) {}

namespace {

std::optional<sim::Monitor> monitor_of(std::size_t adapter_index, std::size_t monitor_index) {
  auto record = adapter_at(adapter_index);
  if (!record || monitor_index >= record->monitors.size()) {
    return std::nullopt;
  }
  return record->monitors[monitor_index];
}

}  // namespace

std::expected<OutputDesc, Error> Output::get_desc() const {
  if (auto code = faults().at(sim::Point::OutputDesc)) {
    return std::unexpected(Error{*code});
  }
  auto monitor = monitor_of(adapter_index_, monitor_index_);
  if (!monitor) {
    return std::unexpected(Error{win32::kDxgiErrorNotFound});
  }
  OutputDesc desc;
  desc.device_name = monitor->device_name;
  desc.desktop_coordinates = monitor->desktop;
  desc.attached_to_desktop = true;
  desc.rotation = monitor->rotation;
  desc.monitor = monitor->handle;
  return desc;
}

std::expected<std::shared_ptr<Output>, Error> Output::query_output6() {
  if (auto failed = scripted<std::shared_ptr<Output>>(sim::Point::QueryOutput6)) {
    return *failed;
  }
  return shared_from_this();
}

std::expected<std::shared_ptr<OutputDuplication>, Error> Output::duplicate_output(
    const Device& device) {
  if (auto failed = scripted<std::shared_ptr<OutputDuplication>>(sim::Point::DuplicateOutput)) {
    return *failed;
  }
  auto adapter = device.get_adapter();
  // The luid decides, not the object's identity, so a separately enumerated Adapter for the same
  // record matches. A scripted GetAdapter fault, whether an error or a null adapter, also comes
  // out as an invalid argument here.
  if (!adapter || *adapter == nullptr || (*adapter)->luid() != adapter_luid_) {
    return std::unexpected(Error{win32::kEInvalidArg});
  }
  auto monitor = monitor_of(adapter_index_, monitor_index_);
  if (!monitor) {
    return std::unexpected(Error{win32::kDxgiErrorNotFound});
  }
  OutduplDesc desc;
  auto width = static_cast<std::uint32_t>(monitor->desktop.right - monitor->desktop.left);
  auto height = static_cast<std::uint32_t>(monitor->desktop.bottom - monitor->desktop.top);
  // The desktop rectangle is as rotated on screen and the mode is not, so a quarter turn swaps the
  // sides: a 1080x1920 desktop at Rotate90 gives a 1920x1080 mode. Rotate180 keeps them.
  bool quarter_turn =
      monitor->rotation == Rotation::Rotate90 || monitor->rotation == Rotation::Rotate270;
  desc.mode_desc.width = quarter_turn ? height : width;
  desc.mode_desc.height = quarter_turn ? width : height;
  desc.mode_desc.refresh_rate = monitor->refresh_rate;
  desc.mode_desc.format = monitor->format;
  desc.rotation = monitor->rotation;
  desc.desktop_image_in_system_memory = false;
  return std::make_shared<OutputDuplication>(desc, monitor->handle, device.owner());
}

Rational Output::refresh_rate() const {
  auto monitor = monitor_of(adapter_index_, monitor_index_);
  // A missing monitor yields 0/0 rather than an error, so callers must check both parts before
  // dividing.
  return monitor ? monitor->refresh_rate : Rational{};
}

std::expected<std::shared_ptr<Adapter>, Error> Factory::enum_adapters1(std::uint32_t index) {
  if (auto failed = scripted<std::shared_ptr<Adapter>>(sim::Point::EnumAdapters)) {
    return *failed;
  }
  // The Adapter constructor cannot report a bad index, so it is checked first.
  if (!adapter_at(index)) {
    return std::unexpected(Error{win32::kDxgiErrorNotFound});
  }
  return std::make_shared<Adapter>(index);
}

std::expected<std::shared_ptr<Factory>, Error> create_dxgi_factory1() {
  if (auto failed = scripted<std::shared_ptr<Factory>>(sim::Point::CreateFactory)) {
    return *failed;
  }
  return std::make_shared<Factory>();
}

}  // namespace torvex::platform::dxgi

namespace torvex::platform::sim::dxgi {

void set_adapters(std::vector<Adapter> adapters) {
  auto& m = platform::dxgi::machine();
  std::lock_guard lock(m.mutex);
  m.adapters = std::move(adapters);
}

std::vector<Adapter> adapters() {
  auto& m = platform::dxgi::machine();
  std::lock_guard lock(m.mutex);
  return m.adapters;
}

void fail_at(Point point, Hresult code) { platform::dxgi::faults().set(point, code); }
void clear(Point point) { platform::dxgi::faults().clear(point); }
std::optional<Hresult> failure_at(Point point) { return platform::dxgi::faults().at(point); }

void reset() {
  // The list is emptied before the faults are cleared, not in one locked step, so another thread
  // can see no adapters while faults are still set.
  set_adapters({});
  platform::dxgi::faults().reset();
}

Adapter make_adapter(std::uint32_t vendor_id, std::uint32_t luid_low) {
  Adapter adapter;
  adapter.vendor_id = vendor_id;
  adapter.luid = Luid{luid_low, 0};
  // This is 4 GiB; the ull suffix keeps the shift in 64 bits, since 4 << 30 does not fit a 32-bit
  // int.
  adapter.dedicated_video_memory = 4ull << 30;
  switch (vendor_id) {
    case platform::dxgi::kVendorNvidia:
      adapter.description = u"Simulated NVIDIA adapter";
      break;
    case platform::dxgi::kVendorAmd:
      adapter.description = u"Simulated AMD adapter";
      break;
    case platform::dxgi::kVendorIntel:
      adapter.description = u"Simulated Intel adapter";
      break;
    default:
      adapter.description = u"Simulated adapter";
  }
  return adapter;
}

Monitor make_monitor(Hmonitor handle, int number, std::int32_t x) {
  Monitor monitor;
  monitor.handle = handle;
  // The caller places monitors side by side through x: 1920 gives a rectangle from 1920 to 3840,
  // directly right of one made with 0.
  monitor.desktop = Rect{x, 0, x + 1920, 1080};
  std::u16string name = u"\\\\.\\DISPLAY";
  // Decimal digits are ASCII, so widening each char gives valid UTF-16; number 2 ends the name in
  // DISPLAY2.
  for (char c : std::to_string(number)) {
    name.push_back(static_cast<char16_t>(c));
  }
  monitor.device_name = name;
  return monitor;
}

}  // namespace torvex::platform::sim::dxgi
