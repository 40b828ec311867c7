/*
 * Each test gets its own directory, device and context, while the runtime folder is shared by the
 * whole process. Tests steer the runtime by writing a script into that folder with script() and
 * observe it by reading counters() from the same place, so a script stays in force until the next
 * one is written. frame() supplies the input textures, and the remaining helpers put an encoded
 * stream on disk and have ffprobe report what it decodes to.
 */
#pragma once
// A simulated capture machine with the NVENC stand-in installed: one NVIDIA
// adapter and its device, BGRA textures with the moving test pattern, a
// temporary home, the runtime script, and ffprobe/ffmpeg as the oracle. The
// runtime stays loaded for the whole test program, so its folder is made
// once and every test starts from the default script.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/sim.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/dynlib/sim.h"
#include "platform/media_foundation/sim.h"
#include "platform/runtimes/sim.h"
#include "platform/sim/sim.h"

namespace torvex::adapters::recording::testing {

namespace simrt = platform::sim::runtimes;

/// The folder the NVENC runtime of this test program loads from.
inline const std::filesystem::path& nvenc_runtime_folder() {
  // Removed with the program's other statics at exit.
  struct Folder {
    std::filesystem::path path;
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the program.
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  // The lambda runs on the first call only. The process id keeps test programs running side by
  // side apart, and the removal before install clears what an earlier process with the same id may
  // have left.
  static const Folder folder{[] {
    auto path = std::filesystem::temp_directory_path() / fmt::format("torvex-nvrt-{}", getpid());
    std::filesystem::remove_all(path);
    simrt::install(path, {simrt::Runtime::Nvenc});
    return path;
  }()};
  return folder.path;
}

class NvencMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal: mkdtemp replaces the X's in place, and dir_ is
    // then taken from the changed text.
    char pattern[] = "/tmp/torvex-nvenc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      setenv(name, dir_.c_str(), 1);
    }
    platform::sim::dynlib::set_runtime_folder(nvenc_runtime_folder());
    // The runtime folder outlives the test, so a script from an earlier test would still apply
    // without this.
    script({});
    // Must come before make_device(), which opens the adapter at index 0.
    platform::sim::dxgi::set_adapters(
        {platform::sim::dxgi::make_adapter(platform::dxgi::kVendorNvidia, 0x2c3d)});
    device_ = make_device();
    ASSERT_TRUE(device_);
    context_ = device_->immediate_context();
  }

  void TearDown() override {
    script({});
    std::filesystem::remove_all(dir_);
  }

  // ASSERT_TRUE returns from this function only; the calling test goes on, with the failure
  // recorded.
  static void script(const simrt::NvencScript& script) {
    ASSERT_TRUE(simrt::write_nvenc_script(nvenc_runtime_folder(), script));
  }

  // Counters that cannot be read come back as default-constructed ones, not as a test failure.
  static simrt::NvencCounters counters() {
    return simrt::nvenc_counters(nvenc_runtime_folder()).value_or(simrt::NvencCounters{});
  }

  static std::shared_ptr<platform::d3d11::Device> make_device() {
    auto adapter = std::make_shared<platform::dxgi::Adapter>(0);
    // Direct3D 11 accepts an explicit adapter only together with the Unknown driver type.
    auto created = platform::d3d11::create_device(adapter, platform::d3d11::DriverType::Unknown,
                                                  platform::d3d11::kCreateDeviceBgraSupport, {},
                                                  platform::d3d11::kSdkVersion);
    return created ? created->device : nullptr;
  }

  // `index` selects the picture of the test pattern. A null `on` means the fixture's device;
  // another device gives a texture foreign to an encoder opened on device_.
  std::shared_ptr<platform::d3d11::Texture2D> frame(std::uint32_t width, std::uint32_t height,
                                                    std::uint64_t index,
                                                    platform::d3d11::Device* on = nullptr) {
    platform::d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = platform::d3d11::kFormatB8G8R8A8Unorm;
    desc.bind_flags = platform::d3d11::kBindRenderTarget | platform::d3d11::kBindShaderResource;
    auto made = (on != nullptr ? on : device_.get())->create_texture2d(desc);
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded here
    // and the caller gets null.
    EXPECT_TRUE(made);
    if (!made) return nullptr;
    platform::d3d11::fill_test_pattern(**made, index);
    return *made;
  }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  static void write_file(const std::filesystem::path& path,
                         const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  /// stdout of a shell command.
  static std::string run(const std::string& command) {
    // A command that cannot be started and one that prints nothing both give an empty string; the
    // exit status is dropped.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
  }

  /// Decoded frame count, or -1 when ffprobe fails.
  static int decoded_frames(const std::filesystem::path& file) {
    auto out = run(fmt::format(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 '{}' 2>/dev/null",
        file.string()));
    return out.empty() ? -1 : std::atoi(out.c_str());
  }

  /// Indexes of the key frames in decode order.
  static std::vector<int> key_frames(const std::filesystem::path& file) {
    auto out = run(fmt::format(
        "ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '{}'",
        file.string()));
    std::vector<int> keys;
    // Counts non-empty lines, one per frame, and looks at the first character only. For example
    // "1\n0\n0\n1\n" gives keys 0 and 3.
    int index = 0;
    std::size_t start = 0;
    while (start < out.size()) {
      auto end = out.find('\n', start);
      // The last line may lack its newline; `start` then moves past the end and the loop stops.
      if (end == std::string::npos) end = out.size();
      auto line = out.substr(start, end - start);
      if (!line.empty()) {
        if (line[0] == '1') keys.push_back(index);
        ++index;
      }
      start = end + 1;
    }
    return keys;
  }

  // Declared before the device and context, so it is destroyed after both.
  platform::sim::ScopedReset sim_{platform::sim::dxgi::reset, platform::sim::d3d11::reset,
                                  platform::sim::media_foundation::reset};
  std::filesystem::path dir_;
  std::shared_ptr<platform::d3d11::Device> device_;
  std::shared_ptr<platform::d3d11::DeviceContext> context_;
};

}  // namespace torvex::adapters::recording::testing
