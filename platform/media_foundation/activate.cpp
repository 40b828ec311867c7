/*
 * Answers encoder enumeration and activation from a process-wide encoder list held under a mutex.
 * Enumeration takes a copy of that list, or builds the default one from the first simulated
 * adapter, filters it and wraps each match in a new activation object. That object publishes the
 * encoder's optional properties as attributes and creates its transform on first demand. The two
 * counters are atomics outside the mutex and run until the reset.
 */
#include "platform/media_foundation/activate.h"

#include <atomic>
#include <mutex>

#include "platform/dxgi/sim.h"
#include "platform/media_foundation/faults.h"
#include "platform/media_foundation/guids.h"

namespace torvex::platform::media_foundation {
namespace sim = platform::sim::media_foundation;

namespace {

struct World {
  std::mutex mutex;
  // Nullopt selects the default encoders; an engaged but empty vector is a machine with no
  // encoders at all.
  std::optional<std::vector<sim::Encoder>> encoders;
};

World& world() {
  static World w;
  return w;
}

std::atomic<std::uint64_t> g_activations{0};
std::atomic<std::uint64_t> g_shutdowns{0};

}  // namespace

std::vector<sim::Encoder> current_encoders() {
  {
    // The lock ends with this block, so the adapter query below runs without it, and callers get a
    // copy they can walk while set_encoders replaces the list.
    std::lock_guard lock(world().mutex);
    if (world().encoders) {
      return *world().encoders;
    }
  }
  auto adapters = platform::sim::dxgi::adapters();
  if (adapters.empty()) {
    // The zeros only reach the hardware entries, which the next line removes; the two software
    // encoders stay.
    auto all = sim::default_encoders(0, 0);
    std::erase_if(all, [](const sim::Encoder& e) { return e.hardware; });
    return all;
  }
  return sim::default_encoders(adapters.front().luid.value(), adapters.front().vendor_id);
}

void reset_transform_world() {
  {
    std::lock_guard lock(world().mutex);
    world().encoders.reset();
  }
  g_activations = 0;
  g_shutdowns = 0;
  reset_allocator_counters();
  reset_transform_counters();
}

Activate::Activate(sim::Encoder encoder) : encoder_(std::move(encoder)) {
  if (encoder_.friendly_name) {
    set_string(guids::kFriendlyName, *encoder_.friendly_name);
  }
  if (encoder_.clsid) {
    set_guid(guids::kTransformClsid, *encoder_.clsid);
  }
  if (encoder_.vendor_id) {
    set_uint32(guids::kHardwareVendorId, *encoder_.vendor_id);
  }
  if (encoder_.hardware_url) {
    set_string(guids::kHardwareUrl, *encoder_.hardware_url);
  }
}

std::expected<std::shared_ptr<Transform>, Error> Activate::activate_object() {
  // Tested before the cached transform, so a scripted code also applies to an activation that
  // already has one; code 0 returns success with a null pointer. Neither outcome counts as an
  // activation.
  if (auto code = encoder_.script.activate_failure) {
    if (*code == 0) {
      return std::shared_ptr<Transform>();
    }
    return std::unexpected(Error{*code});
  }
  // Two calls without a shutdown between them return the same transform and add 1 to the counter,
  // not 2.
  if (!transform_) {
    transform_ = make_encoder_transform(encoder_);
    g_activations.fetch_add(1);
  }
  return transform_;
}

std::expected<void, Error> Activate::shutdown_object() {
  if (transform_) {
    transform_->shut_down();
    transform_.reset();
  }
  // Counts calls, including those that find no transform to shut down.
  g_shutdowns.fetch_add(1);
  return {};
}

std::expected<std::vector<std::shared_ptr<Activate>>, Error> mft_enum2(
    const Guid& category, std::uint32_t flags, const RegisterTypeInfo* input,
    const RegisterTypeInfo* output, const Attributes* attributes) {
  // One call lists hardware or software, never both: with 0x4 set, the sync and async bits are not
  // consulted.
  const bool hardware = (flags & kEnumFlagHardware) != 0;
  if (auto code = faults().at(hardware ? sim::Point::EnumHardware : sim::Point::EnumSoftware)) {
    return std::unexpected(Error{*code});
  }
  if (category != guids::kCategoryVideoEncoder) {
    return std::vector<std::shared_ptr<Activate>>{};
  }
  std::optional<std::uint64_t> luid;
  if (attributes) {
    if (auto value = attributes->get_uint64(guids::kEnumAdapterLuid)) {
      luid = *value;
    }
  }
  std::vector<std::shared_ptr<Activate>> found;
  for (const auto& encoder : current_encoders()) {
    if (encoder.hardware != hardware) {
      continue;
    }
    // Flag 0x1 admits synchronous software encoders, 0x2 asynchronous ones, 0x3 both; with neither
    // bit no software encoder passes.
    if (!hardware && !((encoder.asynchronous && (flags & kEnumFlagAsyncMft)) ||
                       (!encoder.asynchronous && (flags & kEnumFlagSyncMft)))) {
      continue;
    }
    if (hardware && luid && encoder.adapter_luid != *luid) {
      continue;
    }
    if (input &&
        (input->major_type != guids::kMediaTypeVideo || input->subtype != guids::kFormatNv12)) {
      continue;
    }
    if (output && (output->major_type != guids::kMediaTypeVideo ||
                   output->subtype != (encoder.hevc ? guids::kFormatHevc : guids::kFormatH264))) {
      continue;
    }
    // A new activation per match, so the activations of two enumerations each cache a transform of
    // their own.
    found.push_back(std::make_shared<Activate>(encoder));
  }
  return found;
}

}  // namespace torvex::platform::media_foundation

namespace torvex::platform::sim::media_foundation {

void set_encoders(std::vector<Encoder> encoders) {
  std::lock_guard lock(platform::media_foundation::world().mutex);
  platform::media_foundation::world().encoders = std::move(encoders);
}

// mft_enum2 keeps this order: hardware before software, and H.264 before HEVC in each pair.
std::vector<Encoder> default_encoders(std::uint64_t adapter_luid, std::uint32_t vendor_id) {
  std::vector<Encoder> all;
  for (bool hevc : {false, true}) {
    Encoder hardware;
    hardware.hevc = hevc;
    hardware.hardware = true;
    hardware.adapter_luid = adapter_luid;
    hardware.asynchronous = true;
    hardware.d3d11_aware = true;
    hardware.friendly_name =
        hevc ? u"Simulated HEVC Hardware Encoder MFT" : u"Simulated H.264 Hardware Encoder MFT";
    hardware.clsid = platform::media_foundation::stand_in_guid(0x60, hevc ? 2 : 1);
    hardware.vendor_id = vendor_id;
    hardware.hardware_url = u"VEN_SIM&DEV_ENCODER";
    all.push_back(hardware);
  }
  for (bool hevc : {false, true}) {
    Encoder software;
    software.hevc = hevc;
    software.friendly_name =
        hevc ? u"Simulated HEVC Software Encoder MFT" : u"Simulated H.264 Software Encoder MFT";
    software.clsid = platform::media_foundation::stand_in_guid(0x61, hevc ? 2 : 1);
    all.push_back(software);
  }
  return all;
}

std::uint64_t activations() { return platform::media_foundation::g_activations.load(); }
std::uint64_t shutdowns() { return platform::media_foundation::g_shutdowns.load(); }
std::uint32_t most_allocator_samples_out() {
  return platform::media_foundation::most_allocator_samples_out_all();
}

}  // namespace torvex::platform::sim::media_foundation
