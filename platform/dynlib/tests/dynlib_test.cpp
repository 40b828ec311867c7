#include "platform/dynlib/dynlib.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/dynlib/sim.h"
#include "platform/runtimes/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/wide.h"

namespace torvex::platform::dynlib {
namespace {

namespace fs = std::filesystem;
namespace simrt = sim::runtimes;
using win32::hresult;

class Loader : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("torvex-dynlib-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "runtime");
    sim::dynlib::set_runtime_folder(root_ / "runtime");
    loads_ = sim::dynlib::open_loads();
  }
  void TearDown() override {
    EXPECT_EQ(sim::dynlib::open_loads(), loads_);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(root_);
  }
  static std::u16string w(const std::string& s) { return win32::to_wide_nul(s); }

  sim::ScopedReset reset_{sim::dynlib::reset};
  fs::path root_;
  std::int64_t loads_ = 0;
};

TEST_F(Loader, BareNamesResolveOnlyInTheRuntimeFolder) {
  // A library of the runtime's name in the working folder is never used.
  ASSERT_TRUE(simrt::install(root_ / "elsewhere", {simrt::Runtime::Amf}));
  fs::current_path(root_ / "elsewhere");
  EXPECT_EQ(load_library(w("amfrt64.dll")).error().code, hresult(0x8007007E));
  EXPECT_EQ(load_library(w("./amfrt64.dll")).error().code, hresult(0x8007007E));
  EXPECT_EQ(load_library(w("elsewhere\\amfrt64.dll")).error().code, hresult(0x8007007E));
  EXPECT_EQ(load_library(w("")).error().code, hresult(0x8007007E));

  ASSERT_TRUE(simrt::install(root_ / "runtime", {simrt::Runtime::Amf}));
  auto module = load_library(w("amfrt64.dll"));
  ASSERT_TRUE(module);
  EXPECT_TRUE(get_proc_address(*module, "AMFInit"));
  EXPECT_EQ(get_proc_address(*module, "MFXInit").error().code, hresult(0x8007007F));
  EXPECT_TRUE(free_library(*module));

  // An absolute path is taken as given.
  auto absolute = load_library_ex(w((root_ / "elsewhere" / "amfrt64.dll").string()), 0x800);
  ASSERT_TRUE(absolute);
  EXPECT_TRUE(free_library(*absolute));
}

TEST_F(Loader, FilesThatAreNotLibrariesAndScriptedFailures) {
  std::ofstream(root_ / "runtime" / "libvpl.dll") << "not a shared object";
  EXPECT_EQ(load_library(w("libvpl.dll")).error().code, hresult(0x800700C1));

  ASSERT_TRUE(simrt::install(root_ / "runtime", {simrt::Runtime::Mfx}));
  sim::dynlib::fail_load("libmfx64.dll", 0);
  EXPECT_EQ(load_library(w("libmfx64.dll")).error().code, 0) << "failure without an error code";
  sim::dynlib::reset();
  sim::dynlib::set_runtime_folder(root_ / "runtime");

  auto module = load_library(w("libmfx64.dll")).value();
  sim::dynlib::fail_entry("MFXInit", 0);
  EXPECT_EQ(get_proc_address(module, "MFXInit").error().code, 0);
  sim::dynlib::fail_free(5);
  EXPECT_EQ(free_library(module).error().code, hresult(0x80070005));
  sim::dynlib::fail_free(std::nullopt);
  EXPECT_TRUE(free_library(module));
}

}  // namespace
}  // namespace torvex::platform::dynlib
