#include "app/src/adapters/recording/native_encoder/mf_startup.h"

#include <barrier>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/adapters/recording/native_encoder/mf_factories.h"
#include "platform/media_foundation/sim.h"
#include "platform/sim/sim.h"
#include "platform/win32/sim.h"

namespace torvex::adapters::recording::native_encoder {
namespace {

namespace simmf = platform::sim::media_foundation;
using platform::win32::hresult;

class MfStartup : public ::testing::Test {
 protected:
  platform::sim::ScopedReset reset_{simmf::reset};
};

TEST_F(MfStartup, RacingCallersAndLaterSessionsShareOneStart) {
  MfStartupOnce start;
  constexpr int kThreads = 8;
  std::barrier gate(kThreads);
  std::vector<std::expected<void, std::string>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      results[i] = start.get();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.has_value());
  // Two sessions started one after the other.
  EXPECT_TRUE(start.get());
  EXPECT_TRUE(start.get());
  EXPECT_EQ(simmf::startup_calls(), 1u);
}

TEST_F(MfStartup, FailureIsStoredAndHandedOnWithoutASecondCall) {
  simmf::fail_at(simmf::Point::Startup, hresult(0x80004005));
  MfStartupOnce start;
  EXPECT_EQ(start.get().error(), "Unspecified error (0x80004005)");
  // The platform would now start, but the stored outcome stands.
  simmf::clear(simmf::Point::Startup);
  EXPECT_EQ(start.get().error(), "Unspecified error (0x80004005)");
  EXPECT_EQ(simmf::startup_calls(), 1u);
}

TEST_F(MfStartup, RecordingViewAndEncoderViewAreOneStart) {
  // The process-wide start may already have run in this process; either
  // way, the two views together never call MFStartup more than once.
  std::uint64_t before = simmf::startup_calls();
  auto recording_view = mf_startup_once_recording();
  auto encoder_view = mf_startup_once();
  EXPECT_EQ(mf_startup_once_recording(), recording_view);
  EXPECT_LE(simmf::startup_calls() - before, 1u);
  EXPECT_EQ(encoder_view, recording_view);
}

TEST_F(MfStartup, RecordingViewReportsAFailedProcessStart) {
  // The process-wide start runs once per process: a freshly started one is
  // needed, not a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        simmf::fail_at(simmf::Point::Startup, hresult(0x80004005));
        auto recording = mf_startup_once_recording();
        const bool reported = !recording && recording.error() == "Unspecified error (0x80004005)" &&
                              mf_startup_once() == recording;
        std::_Exit(reported ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MfStartup, FactoryWrappersTurnEmptySuccessIntoCodeZero) {
  ASSERT_TRUE(MfStartupOnce().get());
  std::int64_t live = platform::sim::win32::live_objects();
  {
    auto type = mf_create_media_type();
    ASSERT_TRUE(type);
    EXPECT_EQ((*type)->count(), 0u);
    auto writer = mf_create_sink_writer_from_url("/tmp/clip.mp4", nullptr);
    ASSERT_TRUE(writer);
    EXPECT_EQ((*writer)->url(), u"/tmp/clip.mp4");
  }
  EXPECT_EQ(platform::sim::win32::live_objects(), live);

  simmf::fail_at(simmf::Point::CreateMediaType, 0);
  EXPECT_EQ(mf_create_media_type().error().code, 0);
  simmf::fail_at(simmf::Point::CreateMediaType, hresult(0x8007000E));
  EXPECT_EQ(mf_create_media_type().error().code, hresult(0x8007000E));

  simmf::fail_at(simmf::Point::CreateSinkWriter, 0);
  EXPECT_EQ(mf_create_sink_writer_from_url("/tmp/clip.mp4", nullptr).error().code, 0);
  simmf::clear(simmf::Point::CreateSinkWriter);
  // No path: the empty URL is the platform's to refuse.
  EXPECT_EQ(mf_create_sink_writer_from_url(std::nullopt, nullptr).error().code,
            platform::win32::kEInvalidArg);
}

}  // namespace
}  // namespace torvex::adapters::recording::native_encoder
