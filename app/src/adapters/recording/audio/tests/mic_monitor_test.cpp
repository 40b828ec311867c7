/*
 * Runs the input-device listing and the microphone level monitor against the simulated WASAPI
 * world. The list test installs a world or a failing call and compares what comes back. The
 * monitor tests share a fixture that puts a manual clock in place of the default: a worker thread
 * reads scripted packets, and the test thread raises the stop flag once the worker waits on that
 * clock. The last test follows the stop flag kept in the app state.
 */
#include "app/src/adapters/recording/audio/mic_monitor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "app/src/app/managed_states.h"
#include "platform/clock/clock.h"
#include "platform/sim/sim.h"
#include "platform/wasapi/sim.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wsim = platform::sim::wasapi;
namespace wasapi = platform::wasapi;
using namespace std::chrono_literals;

wsim::Endpoint mic(std::string id, wsim::FriendlyName name) {
  wsim::Endpoint e;
  e.id = std::move(id);
  e.name = std::move(name);
  return e;
}

TEST(MicrophoneList, OrderNamesAndDefault) {
  platform::sim::ScopedReset reset{wsim::reset};
  wsim::World w;
  auto broken = mic("{broken}", std::string("Broken"));
  broken.id_fails = true;
  auto disabled = mic("{off}", std::string("Disabled"));
  disabled.state = wasapi::kDeviceStateDisabled;
  auto speakers = mic("{out}", std::string("Speakers"));
  speakers.flow = wasapi::DataFlow::Render;
  // Three of the six endpoints drop out: unreadable id, disabled, and render flow. The rest keep
  // this order, so {b} must stay ahead of {a}.
  w.endpoints = {mic("{b}", std::string("Headset")),
                 broken,
                 disabled,
                 speakers,
                 mic("{a}", wsim::NameAbsent{}),
                 mic("{c}", wsim::NameOtherType{})};
  w.defaults[{wasapi::DataFlow::Capture, wasapi::Role::Communications}] = "{a}";
  wsim::set_world(w);
  auto devices = list_audio_input_devices();
  ASSERT_TRUE(devices);
  const std::vector<records::AudioInputDevice> expected{
      {"{b}", "Headset", false}, {"{a}", "Microphone", true}, {"{c}", "Microphone", false}};
  EXPECT_EQ(*devices, expected);

  // The default world, and failures of the enumeration.
  wsim::reset();
  devices = list_audio_input_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].name, "Microphone (simulated)");
  EXPECT_TRUE((*devices)[0].is_default);
  // A failure at one of these points leaves no list to return, so its code reaches the caller
  // unchanged.
  for (auto point : {wsim::Point::CoInitialize, wsim::Point::CreateEnumerator,
                     wsim::Point::EnumEndpoints, wsim::Point::GetCount, wsim::Point::Item}) {
    wsim::reset();
    wsim::fail_at(point, platform::win32::kEAccessDenied);
    devices = list_audio_input_devices();
    ASSERT_FALSE(devices) << static_cast<int>(point);
    EXPECT_EQ(devices.error().code, platform::win32::kEAccessDenied);
  }
  // Without a default or a readable name the list still answers.
  for (auto point :
       {wsim::Point::GetDefaultEndpoint, wsim::Point::OpenPropertyStore, wsim::Point::GetValue}) {
    wsim::reset();
    wsim::fail_at(point, platform::win32::kEFail);
    devices = list_audio_input_devices();
    ASSERT_TRUE(devices) << static_cast<int>(point);
    ASSERT_EQ(devices->size(), 1u);
    // Each failure costs one thing only: losing the default endpoint clears is_default but keeps
    // the real name, while an unreadable name falls back to "Microphone" and keeps is_default.
    EXPECT_EQ((*devices)[0].is_default, point != wsim::Point::GetDefaultEndpoint);
    EXPECT_EQ((*devices)[0].name == "Microphone", point != wsim::Point::GetDefaultEndpoint);
  }
}

// Builds interleaved stereo floats, with the peak given on the 16-bit scale. At 1,000 Hz and
// 48,000 frames a second a period is 48 frames, so frame 12 hits the peak and packets of 480 join
// without a jump.
std::vector<std::uint8_t> sine_floats(std::uint32_t frames, float peak) {
  std::vector<float> v(frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    v[2 * i] = v[2 * i + 1] =
        peak / 32767.0f * static_cast<float>(std::sin(2 * 3.14159265358979 * 1000.0 * i / 48000));
  }
  std::vector<std::uint8_t> out(v.size() * 4);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

class MicMonitor : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock::set_default_clock(clock_); }
  void TearDown() override { platform::clock::set_default_clock(nullptr); }

  /// Runs the monitor on `script` until it idles, then stops it.
  std::vector<records::MicLevel> levels(wsim::Script script, bool suppress,
                                        std::optional<std::string> device = std::nullopt) {
    auto w = wsim::default_world();
    w.endpoints[1].source = std::move(script);
    wsim::set_world(w);
    std::vector<records::MicLevel> got;
    std::atomic<bool> stop{false};
    std::thread t([&] {
      auto r = run_mic_monitor_capture(device, suppress, stop,
                                       [&](const records::MicLevel& l) { got.push_back(l); });
      EXPECT_TRUE(r) << r.error().text();
    });
    // Stopping before the worker is waiting on the clock could end it with packets unread.
    clock_->wait_for_waiters(1);
    stop = true;
    // The flag has to be up before the clock moves: a worker woken first could see it down and
    // wait again, and join would then hang, as nothing advances the clock a second time.
    clock_->advance(200ms);
    t.join();
    return got;
  }

  platform::sim::ScopedReset reset_{wsim::reset};
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
};

TEST_F(MicMonitor, OneReportPer2400FramesOrMore) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> packets;
    std::size_t reports;
  };
  // A report closes at the end of the packet that reaches 2,400 frames, so 4,800 in one packet
  // count once, while ten of 480 reach it after the fifth and the tenth.
  const Case cases[] = {
      {"one packet of 4800", {4800}, 1},
      {"ten packets of 480", std::vector<std::uint32_t>(10, 480), 2},
      {"under one window", {2399}, 0},
  };
  for (const auto& c : cases) {
    wsim::Script script;
    for (auto frames : c.packets)
      script.packets.push_back({frames, 0, sine_floats(frames, 3277), 0, 1});
    const auto got = levels(script, false);
    ASSERT_EQ(got.size(), c.reports) << c.name;
    for (const auto& level : got) {
      // 3277 / 32767 is 0.1, and 20 * log10(0.1) is -20, so the level follows the peak; the RMS of
      // this sine would give about -23.
      EXPECT_NEAR(level.raw_dbfs, -20.0f, 0.05) << c.name;
      EXPECT_EQ(level.raw_dbfs, level.processed_dbfs) << c.name;
    }
  }
}

TEST_F(MicMonitor, SilenceReportsTheFloorWithSuppressionOn) {
  wsim::Script silent;
  // The silent flag has to win over the loud bytes beside it, and a packet with no data at all
  // counts as silence too.
  silent.packets = {{2400, wasapi::kBufferFlagsSilent, sine_floats(2400, 3277), 0, 1},
                    {2400, 0, std::nullopt, 0, 2}};
  auto got = levels(silent, true);
  ASSERT_EQ(got.size(), 2u);
  for (const auto& level : got) {
    EXPECT_EQ(level.raw_dbfs, -100.0f);
    EXPECT_EQ(level.processed_dbfs, -100.0f);
  }
}

TEST_F(MicMonitor, UnknownDeviceFailsAndBlankIdTakesTheDefault) {
  std::atomic<bool> stop{true};
  auto r = run_mic_monitor_capture(std::string("{nope}"), false, stop, [](const auto&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, wasapi::kENotFound);
  wsim::Script script{{{2400, 0, sine_floats(2400, 3277), 0, 1}}};
  EXPECT_EQ(levels(script, false, std::string(" \t")).size(), 1u);
}

TEST(MicMonitorSlot, ReplacingRaisesTheOldFlagAndKeepsOne) {
  app::AppState state;
  auto first = replace_mic_monitor_stop_flag(state);
  EXPECT_FALSE(first->load());
  auto second = replace_mic_monitor_stop_flag(state);
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  ASSERT_TRUE(state.mic_monitor);
  // The slot shares the very flag handed out, so raising it through the state is seen by whoever
  // holds the pointer.
  EXPECT_EQ(state.mic_monitor->stop, second);
  state.stop_mic_monitor();
  EXPECT_TRUE(second->load());
  EXPECT_FALSE(state.mic_monitor);
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
