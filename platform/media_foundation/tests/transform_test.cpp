/*
 * Drives encoder enumeration, activation, transform events, sample allocation and memory buffers
 * against simulated adapters and encoders. The enumeration tests install an encoder list, search
 * it through the fixture's find(), then activate a match to reach a live transform. Failures are
 * scripted in the simulator before the call they should affect. The allocator test also needs a
 * D3D11 device, handed over through a device manager, while the buffer test works on plain memory.
 */
#include "platform/media_foundation/transform.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/d3d11/d3d11.h"
#include "platform/d3d11/sim.h"
#include "platform/dxgi/sim.h"
#include "platform/media_foundation/activate.h"
#include "platform/media_foundation/guids.h"
#include "platform/media_foundation/samples.h"
#include "platform/media_foundation/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::platform::media_foundation {
namespace {

namespace simmf = sim::media_foundation;

// Gives each test two adapters, vendor 0x10DE with LUID 7 and vendor 0x8086 with LUID 9. Encoders
// are tied to them by the same pairs, though default_encoders takes the LUID first and
// make_adapter the vendor first.
class MfTransforms : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::dxgi::set_adapters(
        {sim::dxgi::make_adapter(0x10DE, 7), sim::dxgi::make_adapter(0x8086, 9)});
  }
  // Searches for video encoders from NV12 to the given subtype. The attribute store is passed even
  // without a LUID, just empty, so no adapter is asked for. A failed search is recorded and
  // returned as an empty list; callers that go on to front() therefore need a match.
  std::vector<std::shared_ptr<Activate>> find(std::uint32_t flags, const Guid& subtype,
                                              std::optional<std::uint64_t> luid) {
    RegisterTypeInfo in{guids::kMediaTypeVideo, guids::kFormatNv12};
    RegisterTypeInfo out{guids::kMediaTypeVideo, subtype};
    Attributes store;
    if (luid) {
      store.set_uint64(guids::kEnumAdapterLuid, *luid);
    }
    auto found = mft_enum2(guids::kCategoryVideoEncoder, flags, &in, &out, &store);
    EXPECT_TRUE(found);
    return found.value_or(std::vector<std::shared_ptr<Activate>>{});
  }
  // As a member this exists before SetUp installs the adapters and lasts until the fixture is
  // destroyed; a local in SetUp would end before the test body ran.
  sim::ScopedReset reset_{sim::dxgi::reset, sim::d3d11::reset, simmf::reset};
};

TEST_F(MfTransforms, EnumerationFiltersByKindCodecAndAdapter) {
  simmf::set_encoders([] {
    auto all = simmf::default_encoders(7, 0x10DE);
    auto other = simmf::default_encoders(9, 0x8086);
    all.insert(all.end(), other.begin(), other.end());
    return all;
  }());
  EXPECT_EQ(find(0x44, guids::kFormatH264, 7).size(), 1u);
  EXPECT_EQ(find(0x44, guids::kFormatHevc, 9).size(), 1u);
  // LUID 8 belongs to neither encoder set, so the filter leaves nothing. Without a LUID, the next
  // search covers both sets.
  EXPECT_EQ(find(0x44, guids::kFormatH264, 8).size(), 0u);
  EXPECT_EQ(find(0x53, guids::kFormatH264, std::nullopt).size(), 2u);
  // Asynchronous-only flags miss the synchronous software transforms.
  EXPECT_EQ(find(0x42, guids::kFormatH264, std::nullopt).size(), 0u);
  auto hardware = find(0x44, guids::kFormatH264, 7).front();
  EXPECT_EQ(hardware->get_uint32(guids::kHardwareVendorId).value(), 0x10DEu);
  EXPECT_TRUE(hardware->get_string(guids::kHardwareUrl));
}

TEST_F(MfTransforms, AsynchronousTransformIsLockedUntilUnlockedAndAsksForInput) {
  auto activate = find(0x44, guids::kFormatH264, 7).front();
  auto transform = activate->activate_object();
  ASSERT_TRUE(transform && *transform);
  // Starting the stream is refused until the unlock attribute is set, yet get_attributes must
  // already work on the locked transform, or it could never be unlocked.
  EXPECT_EQ((*transform)->process_message(Message::NotifyStartOfStream).error().code,
            kMfETransformAsyncLocked);
  (*transform)->get_attributes().value()->set_uint32(guids::kTransformAsyncUnlock, 1);
  auto events = (*transform)->query_event_generator();
  ASSERT_TRUE(events);
  // The queue is empty until the start message is accepted, which then posts the first request for
  // input.
  EXPECT_EQ((*events)->get_event_no_wait().error().code, kMfENoEventsAvailable);
  ASSERT_TRUE((*transform)->process_message(Message::NotifyStartOfStream));
  EXPECT_EQ((*events)->get_event_no_wait()->type, kMeTransformNeedInput);
  ASSERT_TRUE(activate->shutdown_object());
  // The generator is still held here after the activation object shuts the transform down, so it
  // must answer with an error instead of an event.
  EXPECT_EQ((*events)->get_event_no_wait().error().code, win32::hresult(0xC00D3E85));
}

TEST_F(MfTransforms, SynchronousTransformHasNoEventsAndScriptedAttributesFail) {
  // Picks the synchronous entry by its position in the default list, so reordering that list
  // breaks this test. The failure is set on this copy before set_encoders installs it as the sole
  // encoder, which makes front() certain to be this one.
  auto software = simmf::default_encoders(7, 0x10DE)[2];
  software.script.get_attributes_failure = win32::kENotImpl;
  simmf::set_encoders({software});
  auto transform = find(0x53, guids::kFormatH264, std::nullopt).front()->activate_object();
  ASSERT_TRUE(transform && *transform);
  EXPECT_EQ((*transform)->query_event_generator().error().code, win32::kENoInterface);
  EXPECT_EQ((*transform)->get_attributes().error().code, win32::kENotImpl);
}

TEST_F(MfTransforms, AllocatorHandsOutAtMostItsMaximumUntilSamplesComeBack) {
  auto created = d3d11::create_device(std::make_shared<dxgi::Adapter>(0),
                                      d3d11::DriverType::Unknown, 0, {}, d3d11::kSdkVersion);
  ASSERT_TRUE(created);
  auto manager = mf_create_dxgi_device_manager();
  ASSERT_TRUE(manager);
  // A token other than the one issued with the manager must be refused, and the refusal must not
  // stop the right token from working next.
  EXPECT_FALSE(manager->manager->reset_device(created->device, manager->reset_token + 1));
  ASSERT_TRUE(manager->manager->reset_device(created->device, manager->reset_token));
  auto allocator = mf_create_video_sample_allocator_ex().value();
  ASSERT_TRUE(allocator->set_directx_manager(manager->manager));
  MediaType type;
  type.set_guid(guids::kMtSubtype, guids::kFormatNv12);
  type.set_uint64(guids::kMtFrameSize, (std::uint64_t{64} << 32) | 32);
  // The limits are 2 and 16: sixteen samples can be out at once, and the seventeenth request fails
  // instead of growing the pool.
  ASSERT_TRUE(allocator->initialize_sample_allocator_ex(2, 16, nullptr, type));
  std::vector<std::shared_ptr<Sample>> out;
  for (int i = 0; i < 16; ++i) {
    out.push_back(allocator->allocate_sample().value());
  }
  EXPECT_EQ(allocator->allocate_sample().error().code, kMfESampleAllocatorEmpty);
  auto buffer = out[0]->get_buffer_by_index(0).value();
  auto dxgi = buffer->query_dxgi_buffer().value();
  EXPECT_EQ(dxgi->get_resource().value()->desc().format, d3d11::kFormatNv12);
  // Drops the last sample, not the first, whose buffer is still referenced above. The count goes
  // from 16 to 15 and back to 16, so the peak stays at 16.
  out.pop_back();
  EXPECT_TRUE(allocator->allocate_sample());
  EXPECT_EQ(simmf::most_allocator_samples_out(), 16u);
}

TEST_F(MfTransforms, FactoriesFailOrReturnNothingWhereScripted) {
  // Code 0 scripts a success that carries a null sample, so callers must test the pointer as well
  // as the result.
  simmf::fail_at(simmf::Point::CreateSample, 0);
  simmf::fail_at(simmf::Point::CreateMemoryBuffer, win32::kEOutOfMemory);
  auto sample = mf_create_sample();
  ASSERT_TRUE(sample);
  EXPECT_EQ(*sample, nullptr);
  EXPECT_EQ(mf_create_memory_buffer(16).error().code, win32::kEOutOfMemory);
}

TEST_F(MfTransforms, MemoryBuffersLockOnceAndJoinIntoOneContiguousBuffer) {
  Sample sample;
  for (std::uint8_t fill : {1, 2}) {
    auto buffer = std::make_shared<MediaBuffer>(8);
    auto locked = buffer->lock().value();
    std::fill(locked.data, locked.data + 3, fill);
    EXPECT_FALSE(buffer->lock());
    ASSERT_TRUE(buffer->unlock());
    // Capacity is 8 bytes but only 3 are declared used, and the join goes by the used length: 3 +
    // 3 gives 6 bytes, not 16. A length of 9 exceeds the capacity and is refused.
    ASSERT_TRUE(buffer->set_current_length(3));
    EXPECT_FALSE(buffer->set_current_length(9));
    sample.add_buffer(buffer);
  }
  auto joined = sample.convert_to_contiguous_buffer().value();
  auto view = joined->lock().value();
  EXPECT_EQ(std::vector<std::uint8_t>(view.data, view.data + view.current_length),
            (std::vector<std::uint8_t>{1, 1, 1, 2, 2, 2}));
  // No time was ever set, and that is reported as an error rather than as time zero.
  EXPECT_EQ(sample.get_sample_time().error().code, kMfENoSampleTimestamp);
}

}  // namespace
}  // namespace torvex::platform::media_foundation
