/*
 * Exercises the simulated Direct3D 11 device through its public calls: creation, copies, mapping,
 * clears and the faces queried from a device. The fixture scripts two adapters and takes a count
 * of live objects before each test, then expects the same count afterwards, so every test is also
 * a leak check. Most tests make a device, build small textures and compare bytes in their storage
 * or the number of refused calls. Scripted adapters and failures are process-wide state, which the
 * fixture's reset member is there to restore.
 */
#include "platform/d3d11/d3d11.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/d3d11/sim.h"
#include "platform/d3d11/test_pattern.h"
#include "platform/dxgi/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::platform::d3d11 {
namespace {

namespace simdxgi = sim::dxgi;
using win32::hresult;

class D3d11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second number comes back as luid().low_part, so tests can tell adapter 0 (low part 1)
    // from adapter 1 (low part 2).
    simdxgi::set_adapters({simdxgi::make_adapter(0x10DE, 1), simdxgi::make_adapter(0x8086, 2)});
  }
  void TearDown() override {
    device_a_.reset();
    device_b_.reset();
    // The test body's locals are already destroyed here, so once both members are dropped, an
    // extra object means something still holds a reference, such as a cycle between a device and
    // its context.
    EXPECT_EQ(sim::win32::live_objects(), objects_);
  }

  CreatedDevice make_device(std::size_t adapter_index) {
    auto adapter = std::make_shared<dxgi::Adapter>(adapter_index);
    auto created =
        create_device(adapter, DriverType::Unknown, kCreateDeviceBgraSupport, {}, kSdkVersion);
    EXPECT_TRUE(created);
    // A failed creation is recorded as a test failure and comes back as a CreatedDevice with null
    // device and context.
    return created.value_or(CreatedDevice{});
  }

  static Texture2DDesc bgra(std::uint32_t w, std::uint32_t h, std::uint32_t usage = kUsageDefault,
                            std::uint32_t cpu = 0) {
    Texture2DDesc desc;
    desc.width = w;
    desc.height = h;
    desc.format = kFormatB8G8R8A8Unorm;
    desc.usage = usage;
    desc.cpu_access_flags = cpu;
    // Staging textures must have no bind flags, or creation refuses them; the description test
    // below relies on that rule.
    desc.bind_flags = usage == kUsageStaging ? 0 : kBindRenderTarget;
    return desc;
  }

  // Declared first, so it is constructed before the baseline count is taken and destroyed after
  // the device pointers.
  sim::ScopedReset reset_{simdxgi::reset, sim::d3d11::reset};
  std::int64_t objects_ = sim::win32::live_objects();
  std::shared_ptr<Device> device_a_, device_b_;
};

// The list is searched in the caller's order for a level the adapter reaches. An adapter at 10_1
// skips 11_1 and 11_0 and yields a100; if 11_0 is the only entry, nothing matches and creation
// fails. An empty list stops at 11_0 even on an 11_1 adapter.
TEST_F(D3d11, CreationPicksTheBestRequestedLevelTheAdapterReaches) {
  struct Case {
    const char* name;
    std::uint32_t best;
    std::vector<FeatureLevel> levels;
    std::string outcome;  // level in hex or the failure code
  };
  using L = FeatureLevel;
  const std::vector<Case> cases = {
      {"11_1 adapter, full list", 0xB100, {L::Level11_1, L::Level11_0, L::Level10_1}, "b100"},
      {"10_1 adapter, full list", 0xA100, {L::Level11_1, L::Level11_0, L::Level10_1}, "a100"},
      {"10_1 adapter, 11_0 only", 0xA100, {L::Level11_0}, "887a0004"},
      {"empty list means 11_0 and below", 0xB100, {}, "b000"},
  };
  for (const auto& c : cases) {
    auto adapters = simdxgi::adapters();
    // Entry 0 is the one to script, because a null adapter with Hardware picks the first adapter.
    adapters[0].best_feature_level = c.best;
    simdxgi::set_adapters(adapters);
    auto created = create_device(nullptr, DriverType::Hardware, 0, c.levels, kSdkVersion);
    // Level and failure code share one hex string, so a case that succeeds when it should fail
    // shows up as a plain mismatch.
    std::string outcome =
        created ? fmt::format("{:x}", static_cast<std::uint32_t>(created->feature_level))
                : fmt::format("{:x}", static_cast<std::uint32_t>(created.error().code));
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

// The three bad-argument cases are an adapter with a driver type other than Unknown, no adapter
// with Unknown, and an SDK version other than 7.
TEST_F(D3d11, CreationRefusesBadArgumentsAndScriptedFailures) {
  auto adapter = std::make_shared<dxgi::Adapter>(1);
  EXPECT_EQ(create_device(adapter, DriverType::Hardware, 0, {}, kSdkVersion).error().code,
            win32::kEInvalidArg);
  EXPECT_EQ(create_device(nullptr, DriverType::Unknown, 0, {}, kSdkVersion).error().code,
            win32::kEInvalidArg);
  EXPECT_EQ(create_device(nullptr, DriverType::Hardware, 0, {}, 6).error().code,
            win32::kEInvalidArg);
  auto on_adapter = create_device(adapter, DriverType::Unknown, 0, {}, kSdkVersion);
  ASSERT_TRUE(on_adapter);
  EXPECT_EQ(on_adapter->device->adapter()->luid().low_part, 2u);

  auto adapters = simdxgi::adapters();
  // The adapter object was made before this change, yet creation on it must report the new
  // failure: the script is read at the call, not when the adapter is made.
  adapters[1].device_failure = hresult(0x887A0005);
  simdxgi::set_adapters(adapters);
  EXPECT_EQ(create_device(adapter, DriverType::Unknown, 0, {}, kSdkVersion).error().code,
            hresult(0x887A0005));
  // The failure belongs to adapter 1 alone, so the default choice, adapter 0, still works.
  EXPECT_TRUE(create_device(nullptr, DriverType::Hardware, 0, {}, kSdkVersion));

  // With no adapters the arguments are still valid, so the code is unsupported rather than invalid
  // argument.
  simdxgi::set_adapters({});
  EXPECT_EQ(create_device(nullptr, DriverType::Hardware, 0, {}, kSdkVersion).error().code,
            win32::kDxgiErrorUnsupported);
}

// Ownership is checked for destination, source and view alike. All textures share one size and
// format, so the device is the only reason left for a refusal.
TEST_F(D3d11, TexturesOfAnotherDeviceAreRefused) {
  auto a = make_device(0);
  auto b = make_device(1);
  device_a_ = a.device;
  device_b_ = b.device;
  auto on_a = a.device->create_texture2d(bgra(64, 32)).value();
  auto on_a2 = a.device->create_texture2d(bgra(64, 32)).value();
  auto on_b = b.device->create_texture2d(bgra(64, 32)).value();
  EXPECT_EQ(on_a->device(), a.device);

  std::uint64_t refused = sim::d3d11::refused_calls();
  EXPECT_TRUE(a.context->copy_resource(*on_a2, *on_a));
  EXPECT_FALSE(a.context->copy_resource(*on_b, *on_a));
  // Both textures belong to device a, so agreeing with each other is not enough: they must match
  // the context's device too.
  EXPECT_FALSE(b.context->copy_resource(*on_a2, *on_a));
  EXPECT_FALSE(a.context->copy_subresource_region(*on_a2, 0, 0, 0, 0, *on_b, 0, std::nullopt));
  auto view_b = b.device->create_render_target_view(on_b).value();
  EXPECT_FALSE(a.context->clear_render_target_view(*view_b, {1, 0, 0, 1}));
  EXPECT_FALSE(a.device->create_render_target_view(on_b));
  // Four, not five: the foreign view refused by create_render_target_view is a device call, and
  // only context calls are counted.
  EXPECT_EQ(sim::d3d11::refused_calls(), refused + 4);
  a.context.reset();
  b.context.reset();
}

// Reading a staging texture back takes copy, map, read at the mapped pitch, then unmap. The widths
// give rows of 256, 400 and 7680 bytes; the first and last are already multiples of 256, so a
// pitch that was merely rounded up would equal the row and fail.
TEST_F(D3d11, StagingMapHasAPitchWiderThanTheRowAndSeesCopies) {
  auto d = make_device(0);
  device_a_ = d.device;
  // 64 BGRA pixels are exactly 256 bytes: the pitch is still wider.
  for (std::uint32_t width : {64u, 100u, 1920u}) {
    auto source = d.device->create_texture2d(bgra(width, 4)).value();
    auto staging =
        d.device->create_texture2d(bgra(width, 4, kUsageStaging, kCpuAccessRead)).value();
    // At height 4 the square is 2 pixels wide and frame 3 puts it at x = 12 on rows 0 and 1. Row
    // 2, compared below, is bars alone and differs from both.
    fill_test_pattern(*source, 3);
    ASSERT_TRUE(d.context->copy_resource(*staging, *source));
    auto mapped = d.context->map(*staging, 0, MapType::Read, 0);
    ASSERT_TRUE(mapped);
    EXPECT_GT(mapped->row_pitch, width * 4) << width;
    EXPECT_EQ(mapped->row_pitch % 256, 0u);
    // Row 2 read at the mapped pitch equals row 2 of the source.
    EXPECT_EQ(std::memcmp(mapped->data + 2 * mapped->row_pitch,
                          source->storage().data() + 2 * source->pitch(), width * 4),
              0);
    // A second map before unmapping is refused; the copy into a mapped
    // texture is too.
    EXPECT_FALSE(d.context->map(*staging, 0, MapType::Read, 0));
    EXPECT_FALSE(d.context->copy_resource(*staging, *source));
    d.context->unmap(*staging, 0);
  }
  auto gpu_only = d.device->create_texture2d(bgra(8, 8)).value();
  EXPECT_FALSE(d.context->map(*gpu_only, 0, MapType::Read, 0)) << "only staging textures map";
  auto write_only = d.device->create_texture2d(bgra(8, 8, kUsageStaging, kCpuAccessWrite)).value();
  // The refused read must not leave the texture marked as mapped, or the write map on the next
  // line would be refused as well.
  EXPECT_FALSE(d.context->map(*write_only, 0, MapType::Read, 0));
  EXPECT_TRUE(d.context->map(*write_only, 0, MapType::Write, 0));
  d.context->unmap(*write_only, 0);
  d.context.reset();
}

TEST_F(D3d11, RegionCopiesStayInsideBothTexturesIncludingNv12Chroma) {
  auto d = make_device(0);
  device_a_ = d.device;
  Texture2DDesc nv12;
  nv12.width = 16;
  nv12.height = 8;
  nv12.format = kFormatNv12;
  auto big = d.device->create_texture2d(nv12).value();
  nv12.width = 8;
  nv12.height = 4;
  auto small = d.device->create_texture2d(nv12).value();
  fill_test_pattern(*big, 0);
  // Columns 4 to 11 and rows 2 to 5, since right and bottom are exclusive: 8 x 4 pixels, exactly
  // the small texture.
  Box box{4, 2, 0, 12, 6, 1};
  ASSERT_TRUE(d.context->copy_subresource_region(*small, 0, 0, 0, 0, *big, 0, box));
  for (std::uint32_t row = 0; row < 4; ++row) {
    EXPECT_EQ(std::memcmp(small->storage().data() + row * small->pitch(),
                          big->storage().data() + (2 + row) * big->pitch() + 4, 8),
              0);
  }
  // Chroma starts after the luma rows, at row 4 of the small texture and row 8 of the big one. The
  // box's top of 2 becomes chroma row 1, while the byte offset stays 4, because two columns share
  // one two-byte pair.
  for (std::uint32_t row = 0; row < 2; ++row) {
    EXPECT_EQ(std::memcmp(small->storage().data() + (4 + row) * small->pitch(),
                          big->storage().data() + (8 + 1 + row) * big->pitch() + 4, 8),
              0)
        << "chroma row " << row;
  }
  std::uint64_t refused = sim::d3d11::refused_calls();
  // Destination x = 2 plus 8 columns ends at 10, beyond the width of 8. Nothing is clipped to fit;
  // the whole copy is refused.
  EXPECT_FALSE(d.context->copy_subresource_region(*small, 0, 2, 0, 0, *big, 0, box))
      << "past the right edge";
  EXPECT_FALSE(
      d.context->copy_subresource_region(*small, 0, 0, 0, 0, *big, 0, Box{0, 0, 0, 17, 2, 1}))
      << "past the source";
  // This 2 x 2 region fits both textures, so only the odd left edge, which would split a chroma
  // pair, is wrong.
  EXPECT_FALSE(
      d.context->copy_subresource_region(*small, 0, 0, 0, 0, *big, 0, Box{1, 0, 0, 3, 2, 1}))
      << "odd NV12 offset";
  EXPECT_EQ(sim::d3d11::refused_calls(), refused + 3);
  d.context.reset();
}

TEST_F(D3d11, ClearWritesTheColourInTheTexturesByteOrder) {
  auto d = make_device(0);
  device_a_ = d.device;
  auto texture = d.device->create_texture2d(bgra(3, 2)).value();
  auto view = d.device->create_render_target_view(texture).value();
  ASSERT_TRUE(d.context->clear_render_target_view(*view, {1.0f, 0.5f, 0.0f, 1.0f}));
  // The last pixel of the last row, so the clear has to step by pitch and reach the far corner.
  // Half intensity is 127.5, which rounds to 128, and blue comes first in memory.
  const std::uint8_t* px = texture->storage().data() + texture->pitch() + 2 * 4;
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2], px[3]}), (std::vector<int>{0, 128, 255, 255}));
  d.context.reset();
}

// Each refused case changes one thing in a description that is otherwise accepted, so the rule
// under test is the one that refuses it.
TEST_F(D3d11, CreationChecksTheDescription) {
  auto d = make_device(0);
  device_a_ = d.device;
  struct Case {
    const char* name;
    Texture2DDesc desc;
    bool ok;
  };
  auto odd_nv12 = bgra(7, 4);
  odd_nv12.format = kFormatNv12;
  auto unknown_format = bgra(8, 8);
  unknown_format.format = 2;
  auto mips = bgra(8, 8);
  mips.mip_levels = 2;
  auto staging_bound = bgra(8, 8, kUsageStaging, kCpuAccessRead);
  staging_bound.bind_flags = kBindShaderResource;
  auto readable_default = bgra(8, 8, kUsageDefault, kCpuAccessRead);
  const std::vector<Case> cases = {
      {"bgra", bgra(8, 8), true},
      {"zero width", bgra(0, 8), false},
      {"odd nv12", odd_nv12, false},
      {"unknown format", unknown_format, false},
      {"mip chain", mips, false},
      {"bound staging", staging_bound, false},
      {"cpu-readable default", readable_default, false},
  };
  for (const auto& c : cases) {
    auto texture = d.device->create_texture2d(c.desc);
    EXPECT_EQ(texture.has_value(), c.ok) << c.name;
    if (texture) {
      EXPECT_EQ((*texture)->desc(), c.desc);
    }
  }
  // Code 0 is a success HRESULT, so the call returns a value that holds a null pointer. Code using
  // create_texture2d must therefore check the pointer as well as the result.
  sim::d3d11::fail_at(sim::d3d11::Point::CreateTexture, 0);
  auto empty = d.device->create_texture2d(bgra(8, 8));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr) << "scripted success without an object";
  d.context.reset();
}

// At 320 x 180 the square is 22 pixels wide, at (4, 4) on frame 1 and (8, 8) on frame 2. The two
// overlap, and the difference lies along their edges.
TEST_F(D3d11, TestPatternMovesAndRepeatsExactly) {
  auto d = make_device(0);
  device_a_ = d.device;
  auto f1 = d.device->create_texture2d(bgra(320, 180)).value();
  auto f1_again = d.device->create_texture2d(bgra(320, 180)).value();
  auto f2 = d.device->create_texture2d(bgra(320, 180)).value();
  fill_test_pattern(*f1, 1);
  fill_test_pattern(*f1_again, 1);
  fill_test_pattern(*f2, 2);
  EXPECT_TRUE(std::equal(f1->storage().begin(), f1->storage().end(), f1_again->storage().begin()));
  EXPECT_FALSE(std::equal(f1->storage().begin(), f1->storage().end(), f2->storage().begin()));
  d.context.reset();
}

TEST_F(D3d11, ImmediateContextIsSharedAndMultithreadFlagSticks) {
  auto d = make_device(0);
  device_a_ = d.device;
  // The device holds its context weakly, so the same pointer comes back only because d.context is
  // still held.
  EXPECT_EQ(d.device->immediate_context(), d.context);
  auto mt = d.device->query_multithread().value();
  EXPECT_FALSE(mt->set_multithread_protected(true));
  // Read through a second Multithread object, which shows that the flag lives in the device and
  // not in the face that set it.
  EXPECT_TRUE(d.device->query_multithread().value()->get_multithread_protected());
  auto dxgi_device = d.device->query_dxgi_device().value();
  EXPECT_EQ(dxgi_device->device_id(), d.device->id());
  EXPECT_EQ(dxgi_device->get_adapter().value()->luid().low_part, 1u);
  d.context.reset();
}

}  // namespace
}  // namespace torvex::platform::d3d11
