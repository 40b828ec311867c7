/*
 * Runs the encoder probe against simulated graphics adapters and runtime libraries. Each test
 * chooses the adapters and installs libraries into a temporary folder before it probes, and may
 * write a script that steers the NVENC library; it then checks flags, codecs and notes. The tests
 * that probe in this process go through probe_checked, which also verifies that no platform object
 * or NVENC session stays open. The last test probes in a child process, because the NVENC loader
 * remembers its first successful load.
 */
#include "app/src/adapters/recording/hardware/probe.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/src/json/codec.h"
#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::adapters::recording::hardware {
namespace {

namespace fs = std::filesystem;
namespace simdxgi = platform::sim::dxgi;
namespace simrt = platform::sim::runtimes;
using records::VideoCodecPreference;
using Runtime = simrt::Runtime;

// The note texts are spelled out again here, because those in probe.cpp are literals inside its
// functions. Changing a note there means changing it here too.
const std::string kNoNvidia = "No NVIDIA DXGI adapter was detected";
const std::string kNoNvenc = "nvEncodeAPI64.dll or NvEncodeAPICreateInstance was not found";
const std::string kNvencPresent =
    "NVENC runtime is present; final encode path should register D3D11 textures with "
    "NvEncRegisterResource for zero-copy input";
const std::string kNvencIncomplete =
    "NVENC runtime loaded, but codec enumeration did not complete; explicit recording start will "
    "re-check the selected codec";
const std::string kNoAmd = "No AMD DXGI adapter was detected";
const std::string kNoAmf = "amfrt64.dll or AMFInit was not found";
const std::string kAmfNotWired =
    "AMF runtime is present, but Torvexd has not wired the AMF recording adapter yet; final encode "
    "path should initialize AMF with the shared D3D11 device/context and submit AMF_MEMORY_DX11 "
    "surfaces";
const std::string kNoIntel = "No Intel DXGI adapter was detected";
const std::string kNoQsv = "libvpl.dll/MFXLoad or legacy libmfx64.dll/MFXInit was not found";
const std::string kQsvNotWired =
    "oneVPL/QSV runtime is present, but Torvexd has not wired the oneVPL recording adapter yet; "
    "final encode path should import shared D3D11 textures as MFX_SURFACE_TYPE_D3D11_TEX2D "
    "surfaces";
const std::string kMfNote =
    "Always available as fallback on supported Windows systems; hardware acceleration can be "
    "enabled but vendor selection is opaque";
// What the simulated NVENC library prints when an opened encoder is released. Seeing it on stdout
// proves that a session was really opened and closed.
const std::string kReleaseLine = "Dropping encoder, this should happen last\n";

// One runtime folder for the whole program: the NVENC runtime, once loaded,
// stays loaded from where it was found, as it does on Windows.
class Probe : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time out of each other's folder. It
  // also gives the child process of the last test a folder of its own.
  static void SetUpTestSuite() {
    folder_ = fs::temp_directory_path() / ("torvex-probe-test-" + std::to_string(getpid()));
    fs::create_directories(folder_);
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }

  // Empties the shared folder but keeps the folder itself, so the runtime path stays the same
  // across tests. It also points the loader back here after a test that chose another folder.
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(folder_)) fs::remove_all(entry.path());
    platform::sim::dynlib::set_runtime_folder(folder_);
  }

  // Probes once and checks for leaks around the call. The object count is compared with the one
  // taken just before, so objects that were already alive do not matter. Hands back the captured
  // stdout if the caller wants it.
  std::vector<HardwareEncoderInfo> probe_checked(std::string* stdout_text = nullptr) {
    std::int64_t objects = platform::sim::win32::live_objects();
    ::testing::internal::CaptureStdout();
    auto entries = probe_hardware_encoders();
    std::string out = ::testing::internal::GetCapturedStdout();
    if (stdout_text) *stdout_text = out;
    EXPECT_EQ(platform::sim::win32::live_objects(), objects) << "stand-in objects left alive";
    // No count to read is treated as zero, which lets cases without an NVENC runtime pass this
    // check.
    EXPECT_EQ(simrt::nvenc_live_encoders(folder_).value_or(0), 0) << "NVENC session left open";
    return entries;
  }

  static fs::path folder_;
  // gtest builds a new fixture for each test, so this guard covers one test. The cases of
  // SimulatedMachines share one fixture, and each must therefore replace the adapters itself.
  platform::sim::ScopedReset reset_{simdxgi::reset, platform::sim::d3d11::reset,
                                    platform::sim::dynlib::reset};
};

fs::path Probe::folder_;

// The second argument follows from the vendor, so adapters of different vendors differ in it too:
// 0x10DE gives 0x11DE.
simdxgi::Adapter adapter(std::uint32_t vendor) {
  return simdxgi::make_adapter(vendor, 0x100 + vendor);
}

// Checks what must hold on every simulated machine, whatever its adapters and runtimes. Fields
// that vary by case are left to the caller, except that the NVENC zero_copy flag must equal
// available.
void expect_fixed_fields(const std::vector<HardwareEncoderInfo>& entries) {
  ASSERT_EQ(entries.size(), 4u);
  // The enums are compared in their JSON form, quotes included, so these lines also pin the names
  // that go into the report.
  EXPECT_EQ(json::to_text(entries[0].preference).value(), "\"nvenc\"");
  EXPECT_EQ(entries[0].display_name, "NVIDIA NVENC");
  EXPECT_EQ(entries[0].dynamic_library, "nvEncodeAPI64.dll");
  EXPECT_EQ(entries[0].zero_copy, entries[0].available);
  EXPECT_EQ(json::to_text(entries[1].runtime).value(), "\"amf\"");
  EXPECT_EQ(entries[1].display_name, "AMD AMF");
  EXPECT_EQ(entries[1].dynamic_library, "amfrt64.dll");
  EXPECT_EQ(json::to_text(entries[2].vendor).value(), "\"intel\"");
  EXPECT_EQ(entries[2].display_name, "Intel Quick Sync / oneVPL");
  for (int i : {1, 2}) {
    EXPECT_FALSE(entries[i].available);
    EXPECT_FALSE(entries[i].zero_copy);
    EXPECT_TRUE(entries[i].supported_codecs.empty());
  }
  const auto& mf = entries[3];
  EXPECT_EQ(json::to_text(mf.preference).value(), "\"media_foundation\"");
  EXPECT_EQ(json::to_text(mf.vendor).value(), "\"microsoft\"");
  EXPECT_EQ(mf.display_name, "Windows Media Foundation hardware path");
  EXPECT_TRUE(mf.available);
  EXPECT_FALSE(mf.zero_copy);
  // No library is probed for Media Foundation, so the field must be unset, not an empty string.
  EXPECT_EQ(mf.dynamic_library, std::nullopt);
  EXPECT_EQ(mf.supported_codecs, (std::vector<VideoCodecPreference>{VideoCodecPreference::H264,
                                                                    VideoCodecPreference::Hevc}));
  EXPECT_EQ(mf.notes, std::vector<std::string>{kMfNote});
}

TEST_F(Probe, SimulatedMachines) {
  // One simulated machine and what the probe must say about it. The rows below fill the members by
  // position, so a new member has to go into each row at the same place. Notes are compared in
  // order as well as by content.
  struct Case {
    const char* name;
    std::vector<std::uint32_t> vendors;
    std::vector<Runtime> runtimes;
    simrt::NvencScript script;
    bool nvenc_available;
    std::vector<VideoCodecPreference> codecs;
    std::vector<std::string> nvenc_notes, amf_notes, qsv_notes;
    // Expected even when no Quick Sync runtime is installed, as the entry then still names
    // libmfx64.dll.
    std::string qsv_library;
    // True where the session opens with an encoder, even if the codec listing fails afterwards,
    // since that session must still be released.
    bool release_line;
  };
  simrt::NvencScript h264_only;
  h264_only.codecs = {"h264"};
  simrt::NvencScript all_codecs;
  // Listed in the reverse of the expected order, so a probe that merely passed on the driver's
  // order would fail.
  all_codecs.codecs = {"av1", "hevc", "h264"};
  // This script and the three after it each break a different step of the codec query. The
  // expected entry is the same for all four: available, no codecs, and both NVENC notes.
  simrt::NvencScript open_fails;
  open_fails.open_session = 3;
  simrt::NvencScript open_without_encoder;
  open_without_encoder.open_without_encoder = true;
  simrt::NvencScript listing_fails;
  listing_fails.guids = 20;
  simrt::NvencScript instance_fails;
  instance_fails.create_instance = 15;
  const auto H264 = VideoCodecPreference::H264, HEVC = VideoCodecPreference::Hevc,
             AV1 = VideoCodecPreference::Av1;
  // PCI vendor ids written as numbers, so a wrong vendor constant in the platform headers would
  // show up here.
  const std::uint32_t NV = 0x10DE, AMD = 0x1002, INTEL = 0x8086;

  // The script has an effect only in rows with both an NVIDIA adapter and the NVENC runtime,
  // because the probe opens no session otherwise. In the last row the AMF and Quick Sync libraries
  // are found without their adapters, so each entry carries its adapter note and nothing else.
  const std::vector<Case> cases = {
      {"no adapters, no runtimes",
       {},
       {},
       {},
       false,
       {},
       {kNoNvidia, kNoNvenc},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       false},
      {"nvidia with an h264-only driver",
       {NV},
       {Runtime::Nvenc},
       h264_only,
       true,
       {H264},
       {kNvencPresent},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       true},
      {"codecs come back in h264, hevc, av1 order",
       {NV},
       {Runtime::Nvenc},
       all_codecs,
       true,
       {H264, HEVC, AV1},
       {kNvencPresent},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       true},
      {"session open fails",
       {NV},
       {Runtime::Nvenc},
       open_fails,
       true,
       {},
       {kNvencPresent, kNvencIncomplete},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       false},
      {"open succeeds without an encoder",
       {NV},
       {Runtime::Nvenc},
       open_without_encoder,
       true,
       {},
       {kNvencPresent, kNvencIncomplete},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       false},
      {"codec listing fails after the open",
       {NV},
       {Runtime::Nvenc},
       listing_fails,
       true,
       {},
       {kNvencPresent, kNvencIncomplete},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       true},
      {"function list cannot be made",
       {NV},
       {Runtime::Nvenc},
       instance_fails,
       true,
       {},
       {kNvencPresent, kNvencIncomplete},
       {kNoAmd, kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       false},
      {"runtime without an nvidia adapter",
       {AMD},
       {Runtime::Nvenc},
       {},
       false,
       {},
       {kNoNvidia},
       {kNoAmf},
       {kNoIntel, kNoQsv},
       "libmfx64.dll",
       false},
      {"nvidia adapter without the runtime",
       {NV, INTEL},
       {},
       {},
       false,
       {},
       {kNoNvenc},
       {kNoAmd, kNoAmf},
       {kNoQsv},
       "libmfx64.dll",
       false},
      {"amd and intel runtimes with their adapters",
       {AMD, INTEL},
       {Runtime::Amf, Runtime::Vpl},
       {},
       false,
       {},
       {kNoNvidia, kNoNvenc},
       {kAmfNotWired},
       {kQsvNotWired},
       "libvpl.dll",
       false},
      {"legacy quick sync runtime only",
       {INTEL},
       {Runtime::Mfx},
       {},
       false,
       {},
       {kNoNvidia, kNoNvenc},
       {kNoAmd, kNoAmf},
       {kQsvNotWired},
       "libmfx64.dll",
       false},
      {"runtimes present, adapters absent",
       {},
       {Runtime::Amf, Runtime::Vpl},
       {},
       false,
       {},
       {kNoNvidia, kNoNvenc},
       {kNoAmd},
       {kNoIntel},
       "libvpl.dll",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest calls SetUp once per test, not per row. Without this call, the runtimes installed for
    // one row would still be found in the next.
    SetUp();
    std::vector<simdxgi::Adapter> adapters;
    for (auto v : c.vendors) adapters.push_back(adapter(v));
    simdxgi::set_adapters(adapters);
    // A failed ASSERT leaves the whole test, so the remaining rows do not run after a failed
    // installation.
    ASSERT_TRUE(simrt::install(folder_, c.runtimes));
    ASSERT_TRUE(simrt::write_nvenc_script(folder_, c.script));

    std::string out;
    auto entries = probe_checked(&out);
    expect_fixed_fields(entries);
    // The ASSERT inside expect_fixed_fields returns only from that helper. The size is checked
    // again here so that the indexing below cannot run past the end.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].available, c.nvenc_available);
    EXPECT_EQ(entries[0].supported_codecs, c.codecs);
    EXPECT_EQ(entries[0].notes, c.nvenc_notes);
    EXPECT_EQ(entries[1].notes, c.amf_notes);
    EXPECT_EQ(entries[2].notes, c.qsv_notes);
    EXPECT_EQ(entries[2].dynamic_library, c.qsv_library);
    // An exact match: any other output during the probe fails the row, and so does a release line
    // printed twice.
    EXPECT_EQ(out, c.release_line ? kReleaseLine : "");
  }
}

TEST_F(Probe, AdapterFaultsOnlyHideTheAffectedVendors) {
  ASSERT_TRUE(simrt::install(folder_, {Runtime::Nvenc}));
  ASSERT_TRUE(simrt::write_nvenc_script(folder_, {}));

  // An NVIDIA adapter whose description fails is skipped; the AMD one after
  // it is still seen.
  auto broken = adapter(0x10DE);
  broken.desc_failure = platform::win32::kEFail;
  simdxgi::set_adapters({broken, adapter(0x1002)});
  auto entries = probe_checked();
  EXPECT_FALSE(entries[0].available);
  // The runtime is installed, so the missing adapter is the only thing noted.
  EXPECT_EQ(entries[0].notes, std::vector<std::string>{kNoNvidia});
  EXPECT_EQ(entries[1].notes, std::vector<std::string>{kNoAmf});

  // No factory: no vendor at all.
  simdxgi::set_adapters({adapter(0x10DE)});
  simdxgi::fail_at(simdxgi::Point::CreateFactory, platform::win32::kEFail);
  entries = probe_checked();
  EXPECT_EQ(entries[0].notes, std::vector<std::string>{kNoNvidia});
  // Cleared before the next step, which needs the factory to work in order to reach the device
  // failure.
  simdxgi::clear(simdxgi::Point::CreateFactory);

  // The device on the NVIDIA adapter cannot be made: available, no codecs.
  auto no_device = adapter(0x10DE);
  // The adapter is still found and described; only making a device on it fails. That costs the
  // codec list but not the availability.
  no_device.device_failure = platform::win32::kEFail;
  simdxgi::set_adapters({no_device});
  entries = probe_checked();
  EXPECT_TRUE(entries[0].available);
  EXPECT_TRUE(entries[0].supported_codecs.empty());
  EXPECT_EQ(entries[0].notes, (std::vector<std::string>{kNvencPresent, kNvencIncomplete}));
}

TEST_F(Probe, EveryCallLoadsAndFreesTheLibrariesAgain) {
  // All three vendors are present with their runtimes, so each probe takes its path for a found
  // library.
  simdxgi::set_adapters({adapter(0x10DE), adapter(0x1002), adapter(0x8086)});
  ASSERT_TRUE(simrt::install(folder_, {Runtime::Nvenc, Runtime::Amf, Runtime::Vpl}));
  ASSERT_TRUE(simrt::write_nvenc_script(folder_, {}));
  probe_checked();  // the NVENC loader keeps its one load from here on
  // Taken after one full probe, so the load that the NVENC loader keeps is already part of the
  // baseline.
  std::int64_t loads = platform::sim::dynlib::open_loads();
  auto first = probe_checked();
  // A failing FreeLibrary is ignored and changes nothing in the answer.
  platform::sim::dynlib::fail_free(6);
  auto second = probe_checked();
  platform::sim::dynlib::fail_free(std::nullopt);
  // Compares whole entries, so a failed free may not alter any flag, codec or note.
  EXPECT_EQ(first, second);
  EXPECT_EQ(
      first[0].supported_codecs,
      (std::vector<VideoCodecPreference>{VideoCodecPreference::H264, VideoCodecPreference::Hevc}));
  // Only the four frees that failed above (NVENC, AMF, and libvpl twice)
  // leave loads behind.
  EXPECT_EQ(platform::sim::dynlib::open_loads(), loads + 4);
}

TEST_F(Probe, LibraryOfTheRightNameWithoutTheEntryIsNotFound) {
  // A folder of its own: a library still loaded under the same path (after
  // a failed free) would be handed back instead of the file now there.
  const fs::path folder = folder_ / "entryless";
  // Overrides the folder chosen in SetUp for this test; the next SetUp restores it and deletes
  // this subfolder.
  platform::sim::dynlib::set_runtime_folder(folder);
  simdxgi::set_adapters({adapter(0x1002), adapter(0x8086)});
  ASSERT_TRUE(simrt::install_as(folder, Runtime::Empty, "amfrt64.dll"));
  ASSERT_TRUE(simrt::install_as(folder, Runtime::Empty, "libvpl.dll"));
  ASSERT_TRUE(simrt::install(folder, {Runtime::Mfx}));
  auto entries = probe_checked();
  // A library that loads without the entry gives the same note as one that is absent.
  EXPECT_EQ(entries[1].notes, std::vector<std::string>{kNoAmf});
  // libvpl.dll loads but lacks MFXLoad, so the legacy runtime answers.
  EXPECT_EQ(entries[2].notes, std::vector<std::string>{kQsvNotWired});
  EXPECT_EQ(entries[2].dynamic_library, "libmfx64.dll");
}

// Runs in the child process of the test below.
bool version_entry_case(const fs::path& folder) {
  // Reports through a bool because only the exit code travels back to the parent. It calls the
  // probe directly, and its last condition requires that no library stays loaded, so the loader
  // must not keep one that lacks the version entry.
  simdxgi::set_adapters({adapter(0x10DE)});
  if (!simrt::install(folder, {Runtime::NvencWithoutVersionEntry})) return false;
  auto entries = probe_hardware_encoders();
  return entries[0].available && entries[0].zero_copy && entries[0].supported_codecs.empty() &&
         entries[0].notes == std::vector<std::string>{kNvencPresent, kNvencIncomplete} &&
         platform::sim::dynlib::open_loads() == 0;
}

// The NVENC loader keeps its first success for the process, so this runs in
// a fresh process of its own.
TEST_F(Probe, RuntimeLackingItsVersionEntryReadsAsPresentWithoutCodecs) {
  // The threadsafe style runs the test program again for the child instead of only forking. A
  // forked child would inherit any NVENC library that earlier tests had loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child made its own folder in the suite's set-up; exit skips the
  // tear-down that would remove it.
  EXPECT_EXIT(
      {
        const bool ok = version_entry_case(folder_);
        fs::remove_all(folder_);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torvex::adapters::recording::hardware
