/*
 * Tests the loader, the status names and encoder sessions against a simulated NVENC runtime. The
 * loader keeps its first success for the whole process, so its two sequences run in child
 * processes and report through their exit code. The session tests share one installed runtime and
 * change its behaviour by rewriting a script in its folder. They check error texts, the drop
 * message and that no encoder stays alive.
 */
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/src/log/log.h"
#include "nvenc/api.h"
#include "nvenc/session.h"
#include "platform/d3d11/d3d11.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/error_mode.h"

namespace torvex::nvenc {
namespace {

namespace fs = std::filesystem;
namespace simdl = platform::sim::dynlib;
namespace simrt = platform::sim::runtimes;
using Runtime = simrt::Runtime;

// The process ID keeps parallel runs and the child processes apart; leftovers under the same name
// are removed first.
fs::path fresh_folder(const std::string& name) {
  auto folder = fs::temp_directory_path() / fmt::format("torvex-nvenc-{}-{}", name, getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

// The checks below need a process in which the runtime was never loaded:
// the loader keeps its first success for good. Each returns what went
// wrong, empty when all held.
std::string loader_sequence() {
  std::string problems;
  // Collects every failed check instead of stopping at the first, since the child can hand back
  // only its exit code and what it prints.
  auto expect = [&](bool ok, const std::string& what) {
    if (!ok) problems += what + "\n";
  };
  auto folder = fresh_folder("loader");
  simdl::set_runtime_folder(folder);

  auto missing = nvenc_api();
  expect(!missing && missing.error().text == "LoadLibraryExW failed", "missing library text");
  // 0x7E is 126, the Windows code for a module that was not found.
  expect(!missing && missing.error().cause &&
             missing.error().cause->code == platform::win32::hresult(0x8007007E),
         "missing library cause");

  platform::sim::dxgi::set_adapters({platform::sim::dxgi::make_adapter(0x10DE, 1)});
  auto device = platform::d3d11::create_device(nullptr, platform::d3d11::DriverType::Hardware, 0,
                                               {}, platform::d3d11::kSdkVersion);
  expect(device.has_value(), "device");
  if (device) {
    // The loader's text reaches the session's caller behind the runtime prefix. The device is real
    // enough to open on, so the missing library is the only obstacle.
    auto open = NvencSession::open_d3d11(*device->device);
    expect(!open && open.error().display() == "NVENC runtime error: LoadLibraryExW failed",
           "open without runtime");
  }

  // Installed into the folder that just failed: getting as far as the entry lookup proves that the
  // earlier failure was not remembered.
  simrt::install(folder, {Runtime::NvencWithoutVersionEntry});
  auto no_entry = nvenc_api();
  expect(!no_entry && no_entry.error().text == "GetProcAddress failed", "missing entry text");
  expect(!no_entry && no_entry.error().cause &&
             no_entry.error().cause->code == platform::win32::hresult(0x8007007F),
         "missing entry cause");
  // The library did load this time, so the failed lookup has to release it again.
  expect(simdl::open_loads() == 0, "library freed after a missing entry");

  auto full = fresh_folder("loader-full");
  simrt::install(full, {Runtime::Nvenc});
  simdl::set_runtime_folder(full);
  // Fails the load with code 0 although the library is present, to reach the text for an
  // unreported error.
  simdl::fail_load("nvEncodeAPI64.dll", 0);
  auto silent = nvenc_api();
  expect(!silent &&
             silent.error().text == "LoadLibraryExW failed, but system did not report the error" &&
             !silent.error().cause,
         "load failure without error code");
  // Clears the injected failure. The runtime folder is set again after each reset, so the next
  // step looks in the right place.
  simdl::reset();
  simdl::set_runtime_folder(full);
  simdl::fail_entry("NvEncodeAPICreateInstance", 0);
  auto silent_entry = nvenc_api();
  expect(!silent_entry && silent_entry.error().text ==
                              "GetProcAddress failed, but system did not report the error",
         "entry failure without error code");
  simdl::reset();
  simdl::set_runtime_folder(full);

  // Sets a known mode first, so the check after the load can tell that the loader put it back.
  platform::win32::set_thread_error_mode(0);
  auto loaded = nvenc_api();
  expect(loaded.has_value(), "load succeeds");
  expect(platform::win32::thread_error_mode() == 0, "error mode restored");
  // A second load from here could not succeed, so getting the same pointer back shows that the
  // stored table is used.
  simdl::set_runtime_folder(folder);  // no runtime here any more
  auto again = nvenc_api();
  expect(again.has_value() && loaded && *again == *loaded, "first success kept");
  expect(simdl::open_loads() == 1, "one load kept");
  fs::remove_all(folder);
  fs::remove_all(full);
  return problems;
}

std::string racing_sequence() {
  auto folder = fresh_folder("race");
  simrt::install(folder, {Runtime::Nvenc});
  simdl::set_runtime_folder(folder);
  constexpr int kThreads = 8;
  // Holds all eight threads until the last arrives, so that their first calls overlap as closely
  // as possible.
  std::barrier gate(kThreads);
  // Sized in advance: each thread writes only its own slot, so no lock is needed, and the results
  // are read after the joins.
  std::vector<const NvencApi*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      auto api = nvenc_api();
      seen[i] = api ? *api : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  std::string problems;
  for (auto* api : seen) {
    // Null is tested separately; otherwise eight failed loads would all be equal and pass.
    if (api == nullptr || api != seen[0]) problems += "threads saw different loads\n";
  }
  if (simdl::open_loads() != 1) problems += "library loaded more than once\n";
  fs::remove_all(folder);
  return problems;
}

// Text on stderr shows up in the parent's failure report, while the exit code decides the result.
int exit_code(const std::string& problems) {
  if (!problems.empty()) std::fputs(problems.c_str(), stderr);
  return problems.empty() ? 0 : 1;
}

TEST(NvencLoader, FailuresCarryTheStepTextAndTheFirstSuccessIsKept) {
  // This style starts the test program anew for the child, so a runtime already loaded by another
  // test in this process cannot affect the sequence.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exit_code(loader_sequence())), ::testing::ExitedWithCode(0), "");
}

TEST(NvencLoader, RacingFirstCallersLoadOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any stderr output; only exit code 0 matters.
  EXPECT_EXIT(std::exit(exit_code(racing_sequence())), ::testing::ExitedWithCode(0), "");
}

TEST(NvencStatusNames, TheSdkOrderWithItsSpelling) {
  EXPECT_EQ(status_name(1), "NoDevice");
  EXPECT_EQ(status_name(8), "InvalidParam");
  EXPECT_EQ(status_name(19), "EventNotRegisterd");
  EXPECT_EQ(status_name(26), "NeedMoreOutput");
  // 27 and 0 lie just outside the table at either end, and 1 and 26 are its first and last
  // entries.
  EXPECT_EQ(status_name(27), "Unknown(27)");
  EXPECT_EQ(status_name(0), "Unknown(0)");
  EXPECT_EQ(NvencEncoderError(NvencEncoderError::Nvenc{3}).display(),
            "NVENC API error: InvalidEncoderDevice");
}

// Sessions over one loaded runtime whose script each test rewrites.
class NvencOpen : public ::testing::Test {
 protected:
  // Installed once for the suite because the loaded library outlives each test; a new folder per
  // test would not be loaded again.
  static void SetUpTestSuite() {
    folder_ = fresh_folder("open");
    ASSERT_TRUE(simrt::install(folder_, {Runtime::Nvenc}));
  }
  static void TearDownTestSuite() { fs::remove_all(folder_); }

  void SetUp() override {
    simdl::set_runtime_folder(folder_);
    platform::sim::dxgi::set_adapters({platform::sim::dxgi::make_adapter(0x10DE, 7)});
    auto created = platform::d3d11::create_device(nullptr, platform::d3d11::DriverType::Hardware, 0,
                                                  {}, platform::d3d11::kSdkVersion);
    ASSERT_TRUE(created);
    device_ = created->device;
  }

  static fs::path folder_;
  // Declared before the device, so it is destroyed after it: the simulated adapters are reset only
  // once the test's own reference to the device is gone.
  platform::sim::ScopedReset reset_{platform::sim::dxgi::reset, simdl::reset};
  std::shared_ptr<platform::d3d11::Device> device_;
};

fs::path NvencOpen::folder_;

// Each row makes one step fail. The first three stop the open; the last two open a session and
// fail in the codec listing.
TEST_F(NvencOpen, FailuresAreReportedAndNothingStaysOpen) {
  struct Case {
    const char* name;
    simrt::NvencScript script;
    std::string open_error;  // empty: the open succeeds
    std::string listing_error;
  };
  simrt::NvencScript instance;
  // The scripted numbers are statuses that come back as names: 15 is InvalidVersion, 3
  // InvalidEncoderDevice, 10 OutOfMemory and 20 Generic.
  instance.create_instance = 15;
  simrt::NvencScript open;
  open.open_session = 3;
  simrt::NvencScript no_encoder;
  no_encoder.open_without_encoder = true;
  simrt::NvencScript count;
  count.guid_count = 10;
  simrt::NvencScript list;
  list.guids = 20;
  const std::vector<Case> cases = {
      {"function list refused", instance, "NVENC API error: InvalidVersion", ""},
      {"open refused", open, "NVENC API error: InvalidEncoderDevice", ""},
      {"open without encoder", no_encoder,
       "NVENC runtime error: nvEncOpenEncodeSessionEx succeeded without an encoder handle", ""},
      {"count refused", count, "", "NVENC API error: OutOfMemory"},
      {"list refused", list, "", "NVENC API error: Generic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(simrt::write_nvenc_script(folder_, c.script));
    ::testing::internal::CaptureStdout();
    {
      // The inner block ends the encoder's life before the captured output and the live count are
      // read.
      auto encoder = NvencSession::open_d3d11(*device_);
      if (!c.open_error.empty()) {
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error().display(), c.open_error);
      } else {
        ASSERT_TRUE(encoder);
        auto guids = (*encoder)->encode_guids();
        ASSERT_FALSE(guids);
        EXPECT_EQ(guids.error().display(), c.listing_error);
      }
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // The drop message appears only if an encoder object was built; a refused open must print
    // nothing.
    EXPECT_EQ(out, c.open_error.empty() ? "Dropping encoder, this should happen last\n" : "");
    EXPECT_EQ(simrt::nvenc_live_encoders(folder_), 0);
  }
}

TEST_F(NvencOpen, ListsTheDriversCodecsAndReleasesLast) {
  simrt::NvencScript script;
  script.codecs = {"hevc", "av1"};
  ASSERT_TRUE(simrt::write_nvenc_script(folder_, script));
  ::testing::internal::CaptureStdout();
  {
    auto encoder = NvencSession::open_d3d11(*device_);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(simrt::nvenc_live_encoders(folder_), 1);
    auto guids = (*encoder)->encode_guids();
    ASSERT_TRUE(guids);
    EXPECT_EQ(*guids, (std::vector<NvencGuid>{kNvencCodecHevcGuid, kNvencCodecAv1Guid}));
    // Nothing may be printed while the encoder is alive. Reading the output ends the capture, so a
    // second one is started for the message from the destructor.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ::testing::internal::CaptureStdout();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Dropping encoder, this should happen last\n");
  EXPECT_EQ(simrt::nvenc_live_encoders(folder_), 0);
}

TEST_F(NvencOpen, FailedDestroyIsLoggedAndTheProcessGoesOn) {
  simrt::NvencScript script;
  script.destroy = 20;
  ASSERT_TRUE(simrt::write_nvenc_script(folder_, script));
  log::Capture logs;
  ::testing::internal::CaptureStdout();
  {
    // The returned encoder is a temporary with no other owner, so it is destroyed within this
    // statement, while both captures are active.
    ASSERT_TRUE(NvencSession::open_d3d11(*device_));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Dropping encoder, this should happen last\n");
  // Status 20 is logged by name, and reaching this line shows that the failed destroy did not end
  // the process.
  EXPECT_EQ(logs.field("NVENC encoder destroy failed", "status"), "Generic");
}

}  // namespace
}  // namespace torvex::nvenc
