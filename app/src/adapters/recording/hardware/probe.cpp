/*
 * Builds the list of video encoder runtimes this machine offers, one entry per runtime. A single
 * scan of the graphics adapters yields vendor flags, and the NVENC, AMF and Quick Sync probes each
 * combine their flag with a trial load of the runtime library. Only the NVIDIA path goes further,
 * making a D3D11 device and opening an encode session to read the codec list. The Media Foundation
 * entry is filled in without asking the system. Failures become cleared flags, empty codec lists
 * and notes, so none of them stops the next probe.
 */
#include "app/src/adapters/recording/hardware/probe.h"

#include <cstdint>
#include <memory>

#include "nvenc/session.h"
#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/dxgi.h"
#include "platform/dynlib/dynlib.h"
#include "platform/win32/wide.h"

namespace torvex::adapters::recording::hardware {
namespace {

namespace d3d11 = platform::d3d11;
namespace dxgi = platform::dxgi;
using records::EncoderBackend;
using records::EncoderPreference;
using records::GpuVendor;
using records::VideoCodecPreference;

// Bounds both adapter walks: they end after index 31 even if enumeration never reports a miss.
constexpr std::uint32_t kMaxAdapters = 32;

// Which vendors have at least one adapter with a readable description. All false can also mean
// that no DXGI factory could be made.
struct Vendors {
  bool nvidia = false;
  bool amd = false;
  bool intel = false;
};

Vendors scan_adapters() {
  Vendors vendors;
  auto factory = dxgi::create_dxgi_factory1();
  if (!factory || *factory == nullptr) {
    return vendors;
  }
  for (std::uint32_t index = 0; index < kMaxAdapters; ++index) {
    auto adapter = (*factory)->enum_adapters1(index);
    if (!adapter || *adapter == nullptr) {
      break;
    }
    auto desc = (*adapter)->get_desc1();
    // A failed description loses this adapter alone; stopping here would also hide the ones after
    // it.
    if (!desc) {
      continue;
    }
    // Or-ed in so that a later adapter cannot clear an earlier hit: Intel at index 0 and NVIDIA at
    // index 1 leave both flags set.
    vendors.nvidia = vendors.nvidia || desc->vendor_id == dxgi::kVendorNvidia;
    vendors.amd = vendors.amd || desc->vendor_id == dxgi::kVendorAmd;
    vendors.intel = vendors.intel || desc->vendor_id == dxgi::kVendorIntel;
  }
  return vendors;
}

// Walks the adapters again, since the scan keeps only flags. Null means no NVIDIA adapter with a
// readable description, or no factory.
std::shared_ptr<dxgi::Adapter> first_nvidia_adapter() {
  auto factory = dxgi::create_dxgi_factory1();
  if (!factory || *factory == nullptr) {
    return nullptr;
  }
  for (std::uint32_t index = 0; index < kMaxAdapters; ++index) {
    auto adapter = (*factory)->enum_adapters1(index);
    if (!adapter || *adapter == nullptr) {
      return nullptr;
    }
    auto desc = (*adapter)->get_desc1();
    if (desc && desc->vendor_id == dxgi::kVendorNvidia) {
      return *adapter;
    }
  }
  return nullptr;
}

// The codecs the NVIDIA driver lists, in h264, hevc, av1 order; empty on any
// failure along the way. Everything opened here is released on return.
std::vector<VideoCodecPreference> nvenc_codecs() {
  auto adapter = first_nvidia_adapter();
  if (!adapter) {
    return {};
  }
  const d3d11::FeatureLevel level = d3d11::FeatureLevel::Level11_0;
  // D3D11 accepts an explicit adapter only together with the Unknown driver type; asking for a
  // hardware type here would fail as an invalid argument.
  auto created =
      d3d11::create_device(adapter, d3d11::DriverType::Unknown, 0, {&level, 1}, d3d11::kSdkVersion);
  if (!created || created->device == nullptr) {
    return {};
  }
  created->context.reset();  // the probe needs no immediate context
  // Declared after the device and so destroyed before it: on every return below, the session
  // closes while its device still exists.
  auto encoder = nvenc::NvencSession::open_d3d11(*created->device);
  if (!encoder) {
    return {};
  }
  auto guids = (*encoder)->encode_guids();
  if (!guids) {
    return {};
  }
  auto listed = [&](const NvencGuid& codec) {
    for (const auto& guid : *guids) {
      if (guid == codec) {
        return true;
      }
    }
    return false;
  };
  std::vector<VideoCodecPreference> codecs;
  // The order of these three checks fixes the result order whatever the driver's own: av1, hevc,
  // h264 comes out as h264, hevc, av1. Any other GUID is dropped.
  if (listed(kNvencCodecH264Guid)) codecs.push_back(VideoCodecPreference::H264);
  if (listed(kNvencCodecHevcGuid)) codecs.push_back(VideoCodecPreference::Hevc);
  if (listed(kNvencCodecAv1Guid)) codecs.push_back(VideoCodecPreference::Av1);
  return codecs;
}

// Availability rests on the library entry and an NVIDIA adapter, not on the codec query. If the
// session cannot be opened, the entry still reads as available, with no codecs and a second note.
HardwareEncoderInfo probe_nvenc(const Vendors& vendors) {
  HardwareEncoderInfo entry;
  entry.preference = EncoderPreference::Nvenc;
  entry.runtime = EncoderBackend::Nvenc;
  entry.vendor = GpuVendor::Nvidia;
  entry.display_name = "NVIDIA NVENC";
  entry.dynamic_library = "nvEncodeAPI64.dll";
  bool runtime_found = probe_runtime_library("nvEncodeAPI64.dll", "NvEncodeAPICreateInstance");
  if (runtime_found && vendors.nvidia) {
    entry.supported_codecs = nvenc_codecs();
    entry.notes.push_back(
        "NVENC runtime is present; final encode path should register D3D11 textures with "
        "NvEncRegisterResource for zero-copy input");
    if (entry.supported_codecs.empty()) {
      entry.notes.push_back(
          "NVENC runtime loaded, but codec enumeration did not complete; explicit recording start "
          "will re-check the selected codec");
    }
  } else {
    if (!vendors.nvidia) {
      entry.notes.push_back("No NVIDIA DXGI adapter was detected");
    }
    if (!runtime_found) {
      entry.notes.push_back("nvEncodeAPI64.dll or NvEncodeAPICreateInstance was not found");
    }
  }
  entry.available = runtime_found && vendors.nvidia;
  entry.zero_copy = entry.available;
  return entry;
}

HardwareEncoderInfo probe_amf(const Vendors& vendors) {
  HardwareEncoderInfo entry;
  entry.preference = EncoderPreference::Amf;
  entry.runtime = EncoderBackend::Amf;
  entry.vendor = GpuVendor::Amd;
  entry.display_name = "AMD AMF";
  entry.dynamic_library = "amfrt64.dll";
  bool runtime_found = probe_runtime_library("amfrt64.dll", "AMFInit");
  if (!vendors.amd) {
    entry.notes.push_back("No AMD DXGI adapter was detected");
  }
  // The missing-library note does not depend on the adapter, but the runtime note does: a runtime
  // found without an AMD adapter leaves just the adapter note.
  if (vendors.amd && runtime_found) {
    entry.notes.push_back(
        "AMF runtime is present, but Torvexd has not wired the AMF recording adapter yet; final "
        "encode path should initialize AMF with the shared D3D11 device/context and submit "
        "AMF_MEMORY_DX11 surfaces");
  } else if (!runtime_found) {
    entry.notes.push_back("amfrt64.dll or AMFInit was not found");
  }
  return entry;
}

HardwareEncoderInfo probe_qsv(const Vendors& vendors) {
  HardwareEncoderInfo entry;
  entry.preference = EncoderPreference::Qsv;
  entry.runtime = EncoderBackend::Qsv;
  entry.vendor = GpuVendor::Intel;
  entry.display_name = "Intel Quick Sync / oneVPL";
  // The legacy library is tried only when libvpl.dll does not load or lacks MFXLoad.
  bool runtime_found = probe_runtime_library("libvpl.dll", "MFXLoad") ||
                       probe_runtime_library("libmfx64.dll", "MFXInit");
  if (!vendors.intel) {
    entry.notes.push_back("No Intel DXGI adapter was detected");
  }
  if (vendors.intel && runtime_found) {
    entry.notes.push_back(
        "oneVPL/QSV runtime is present, but Torvexd has not wired the oneVPL recording adapter "
        "yet; final encode path should import shared D3D11 textures as "
        "MFX_SURFACE_TYPE_D3D11_TEX2D surfaces");
  } else if (!runtime_found) {
    entry.notes.push_back("libvpl.dll/MFXLoad or legacy libmfx64.dll/MFXInit was not found");
  }
  // Probes libvpl.dll a second time to choose the name to report, so one call loads and frees it
  // twice when it is present. With neither library found, the name is libmfx64.dll.
  entry.dynamic_library =
      probe_runtime_library("libvpl.dll", "MFXLoad") ? "libvpl.dll" : "libmfx64.dll";
  return entry;
}

HardwareEncoderInfo media_foundation_entry() {
  HardwareEncoderInfo entry;
  entry.preference = EncoderPreference::MediaFoundation;
  entry.runtime = EncoderBackend::MediaFoundation;
  entry.vendor = GpuVendor::Microsoft;
  entry.display_name = "Windows Media Foundation hardware path";
  entry.available = true;
  entry.zero_copy = false;
  entry.supported_codecs = {VideoCodecPreference::H264, VideoCodecPreference::Hevc};
  entry.notes.push_back(
      "Always available as fallback on supported Windows systems; hardware acceleration can be "
      "enabled but vendor selection is opaque");
  return entry;
}

}  // namespace

bool probe_runtime_library(std::string_view library, std::string_view entry) {
  auto module = platform::dynlib::load_library(platform::win32::to_wide_nul(library));
  if (!module) {
    return false;
  }
  // Reduced to a bool before the library is freed, since an address inside it must not be used
  // afterwards.
  bool found = platform::dynlib::get_proc_address(*module, entry).has_value();
  (void)platform::dynlib::free_library(*module);
  return found;
}

std::vector<HardwareEncoderInfo> probe_hardware_encoders() {
  Vendors vendors = scan_adapters();
  std::vector<HardwareEncoderInfo> entries;
  entries.reserve(4);
  // The push order is the order the header promises, and the tests pick entries by index.
  entries.push_back(probe_nvenc(vendors));
  entries.push_back(probe_amf(vendors));
  entries.push_back(probe_qsv(vendors));
  entries.push_back(media_foundation_entry());
  return entries;
}

}  // namespace torvex::adapters::recording::hardware
