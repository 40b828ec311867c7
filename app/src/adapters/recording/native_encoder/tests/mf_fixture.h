/*
 * Gives a test its own directory and a Direct3D device already set on a Media Foundation device
 * manager, with helpers that make textures, encoders and file paths from them. SetUp has to run
 * before texture() and make_encoder(), which rely on the device, manager, clock and sleeper it
 * fills in. The LUID handed to the encoder is built from the same constant as the simulated
 * adapter, so the two match.
 */
#pragma once
// A simulated capture machine for the Media Foundation encoder tests: one
// NVIDIA adapter, its device and device manager, BGRA capture textures with
// the moving test pattern, a temporary home, and a manual clock whose time
// moves only through the encoder's own polling pauses.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/native_encoder/mf_d3d11.h"
#include "app/src/adapters/recording/native_encoder/pre_encode_converter.h"
#include "platform/clock/clock.h"
#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/sim.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/media_foundation/samples.h"
#include "platform/media_foundation/sim.h"
#include "platform/sim/sim.h"

namespace torvex::adapters::recording::native_encoder::testing {

inline constexpr std::uint32_t kLuidLow = 0x1a2b3;

class MfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the name must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/torvex-mf-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The last argument of setenv replaces existing values, so code that looks up a home or XDG
    // directory lands in the temporary one.
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      setenv(name, dir_.c_str(), 1);
    }
    platform::sim::dxgi::set_adapters(
        {platform::sim::dxgi::make_adapter(platform::dxgi::kVendorNvidia, kLuidLow)});
    auto adapter = std::make_shared<platform::dxgi::Adapter>(0);
    // D3D11 requires driver type Unknown when an explicit adapter is passed.
    auto created = platform::d3d11::create_device(adapter, platform::d3d11::DriverType::Unknown,
                                                  platform::d3d11::kCreateDeviceBgraSupport, {},
                                                  platform::d3d11::kSdkVersion);
    ASSERT_TRUE(created);
    device_ = created->device;
    context_ = created->context;
    auto manager = platform::media_foundation::mf_create_dxgi_device_manager();
    ASSERT_TRUE(manager);
    // The manager takes a device only together with the reset token returned when that manager was
    // created.
    ASSERT_TRUE(manager->manager->reset_device(device_, manager->reset_token));
    manager_ = manager->manager;
    clock_ = std::make_shared<platform::clock::ManualClock>();
    sleeper_ = std::make_shared<platform::clock::AdvancingSleeper>(clock_);
  }

  void TearDown() override { std::filesystem::remove_all(dir_); }

  MfTiming timing() const { return {clock_, sleeper_}; }

  platform::dxgi::Luid luid() const { return platform::dxgi::Luid{kLuidLow, 0}; }

  std::shared_ptr<platform::d3d11::Texture2D> texture(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t format) {
    platform::d3d11::Texture2DDesc desc;
    desc.width = width;
    desc.height = height;
    desc.format = format;
    // The render target binding lets a test clear the texture to a flat colour.
    desc.bind_flags = platform::d3d11::kBindRenderTarget | platform::d3d11::kBindShaderResource;
    auto made = device_->create_texture2d(desc);
    EXPECT_TRUE(made);
    // ASSERT cannot be used in a function that returns a value, so a failed creation is recorded
    // by EXPECT and null is returned.
    return made.value_or(nullptr);
  }

  std::shared_ptr<platform::d3d11::Texture2D> pattern_frame(std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::uint64_t frame) {
    auto bgra = texture(width, height, platform::d3d11::kFormatB8G8R8A8Unorm);
    platform::d3d11::fill_test_pattern(*bgra, frame);
    return bgra;
  }

  std::expected<std::unique_ptr<MfHotEncoder>, MfHotEncoderError> make_encoder(
      const MfEncoderConfig& config) {
    return MfHotEncoder::create(manager_, config, luid(), timing());
  }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  /// stdout of a command.
  static std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    // A command that could not be started gives the same empty string as one that printed nothing,
    // and the exit status is not reported either.
    if (!pipe) {
      return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    pclose(pipe);
    return out;
  }

  // Declared first and therefore destroyed last, after the device, context and manager below have
  // been released.
  platform::sim::ScopedReset sim_{platform::sim::dxgi::reset, platform::sim::d3d11::reset,
                                  platform::sim::media_foundation::reset};
  std::filesystem::path dir_;
  std::shared_ptr<platform::d3d11::Device> device_;
  std::shared_ptr<platform::d3d11::DeviceContext> context_;
  std::shared_ptr<platform::media_foundation::DxgiDeviceManager> manager_;
  std::shared_ptr<platform::clock::ManualClock> clock_;
  std::shared_ptr<platform::clock::AdvancingSleeper> sleeper_;
};

}  // namespace torvex::adapters::recording::native_encoder::testing
