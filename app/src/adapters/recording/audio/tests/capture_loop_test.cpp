/*
 * Runs the capture loops against a simulated WASAPI world and a manual clock, then checks the
 * chunks, log lines and error texts they leave behind. A typical test describes a world, starts a
 * capture on a second thread, moves the clock, waits with settle() until the expected chunks are
 * stored, and ends the loop with stop(). The store and the stop flag are shared with that thread,
 * while the result may be read after the join. Captures that must fail by themselves run directly
 * on the test's thread, with no clock movement.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "app/src/adapters/recording/audio/pcm_convert.h"
#include "app/src/adapters/recording/audio/wasapi_capture.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/sim/sim.h"
#include "platform/wasapi/sim.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wsim = platform::sim::wasapi;
namespace wasapi = platform::wasapi;
using namespace std::chrono_literals;

// The largest value rather than the smallest, because chunks() negates it and the negation of the
// smallest 64-bit value would overflow.
constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
constexpr const char* kMic = "{mic}";

// The empty case skips memcpy, since an empty vector may hand out a null pointer and memcpy must
// not get one even for zero bytes.
std::vector<std::uint8_t> float_bytes(const std::vector<float>& values) {
  std::vector<std::uint8_t> out(values.size() * 4);
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// Builds stereo float data with one value in both channels, so 480 frames give 960 floats or 3840
// bytes. Zero frames still give a present but empty buffer, which differs from a packet whose data
// is nullopt.
wsim::Packet packet(std::uint32_t frames, std::uint64_t qpc, std::uint32_t flags = 0,
                    float value = 0.25f) {
  return {frames, flags, float_bytes(std::vector<float>(frames * 2, value)), 0, qpc};
}

/// A world of one microphone (default for every role, also as the render
/// endpoint) with the given source; the process clock is a ManualClock.
class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override { platform::clock::set_default_clock(clock_); }
  // The default clock is process-wide, so it is taken back here and later tests do not inherit
  // this fixture's manual clock.
  void TearDown() override { platform::clock::set_default_clock(nullptr); }

  void world(wsim::Source source, bool refuse_extensible = false) {
    wsim::World w;
    wsim::Endpoint mic;
    mic.id = kMic;
    mic.source = std::move(source);
    mic.refuse_extensible = refuse_extensible;
    // Copied after the source and the refusal flag are set, so loopback and microphone captures
    // see the same packets and the same format behaviour. Fields set on mic below this line would
    // not reach the speakers.
    wsim::Endpoint speakers = mic;
    speakers.id = "{speakers}";
    speakers.flow = wasapi::DataFlow::Render;
    w.endpoints = {mic, speakers};
    for (auto role : {wasapi::Role::Console, wasapi::Role::Communications}) {
      w.defaults[{wasapi::DataFlow::Capture, role}] = kMic;
      w.defaults[{wasapi::DataFlow::Render, role}] = "{speakers}";
    }
    wsim::set_world(std::move(w));
  }

  /// Starts `run` on a thread; stop() raises the flag and moves the clock
  /// 200 ms once the thread idles in its wait.
  template <class F>
  void start(F run) {
    // Cleared on each start because some tests run several captures in one fixture, and the flag
    // is still raised from the previous stop().
    stop_ = false;
    // The callable is copied into the thread, since the argument of start() is gone once start()
    // returns. The thread writes result_, so nothing else may touch it before the join.
    thread_ = std::thread([this, run] { result_ = run(store_, stop_); });
  }
  /// Waits (by the store, not by time) until `chunks` are in and the loop idles.
  void settle(std::size_t chunks) {
    // The limit uses real time because the manual clock stands still unless a test moves it. A
    // loop that hangs therefore ends in a failed assertion after ten seconds instead of blocking
    // the run.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (store_.totals().first < chunks && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    // Too many chunks fail here as well as too few. A failed ASSERT leaves settle() alone, so the
    // test goes on to stop() and the thread is still joined.
    ASSERT_EQ(store_.totals().first, chunks);
    clock_->wait_for_waiters(1);
  }
  // The order matters: the flag is raised first, so that the loop finds it set when the clock
  // wakes it. The join then makes reading result_ free of a race.
  std::optional<std::string> stop() {
    stop_.store(true);
    clock_->advance(200ms);
    thread_.join();
    return result_;
  }

  std::vector<AudioChunk> chunks() { return store_.read_window(-kAll, kAll); }

  // Members are destroyed in reverse order, so being declared first makes this one go last, after
  // the store and the thread object.
  platform::sim::ScopedReset reset_{wsim::reset};
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  AudioChunkStore store_{60, 2};
  std::atomic<bool> stop_{false};
  // Destroying a thread that is still joinable terminates the process, so a test that calls
  // start() must reach stop().
  std::thread thread_;
  std::optional<std::string> result_;
};

// Adapts run_endpoint_capture to the shape start() expects: nullopt for a normal end, otherwise
// the error as text. The spec is captured by value because the callable runs on another thread
// after the caller's temporary is gone.
auto endpoint(EndpointCaptureSpec spec) {
  return [spec](AudioChunkStore& store, std::atomic<bool>& stop) -> std::optional<std::string> {
    auto r = run_endpoint_capture(store, stop, spec);
    if (!r) return r.error().text();
    return std::nullopt;
  };
}

// Checks the path from a sound file to stored bytes against a conversion written out independently
// in the test. The tone is made twice, as a WAV for the simulated endpoint and as raw floats for
// the comparison.
TEST_F(CaptureLoop, SoxToneThroughTheEndpointEqualsTheConversionRule) {
  const test_support::ScopedTempHome home("torvex-capture-loop", false);
  const auto& dir = home.root();
  const auto wav = dir / "tone.wav";
  const auto raw = dir / "tone.f32";
  // Needs the sox program on the command path; without it the shell returns a nonzero status and
  // the test stops here.
  ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 32 -e floating-point '" + wav.string() +
                         "' synth 1 sine 1000 vol 0.5 && sox '" + wav.string() + "' -t f32 '" +
                         raw.string() + "'")
                            .c_str()),
            0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One second of 48,000 frames, each with two channels of four bytes.
  ASSERT_EQ(bytes.size(), 48000u * 8);

  world(wsim::WavFile{wav});
  start(endpoint(LoopbackCapture{0, EndpointRole::Console}));
  // The loop must be waiting before the clock moves, so that the whole second falls within the
  // capture. It then yields 100 chunks of 10 ms.
  clock_->wait_for_waiters(1);
  clock_->advance(1s);
  settle(100);
  EXPECT_EQ(stop(), std::nullopt);

  std::vector<std::uint8_t> got;
  for (const auto& c : chunks()) {
    EXPECT_EQ(*c.source_id, "system:console");
    EXPECT_EQ(*c.label, "Desktop audio");
    got.insert(got.end(), c.pcm.begin(), c.pcm.end());
  }
  ASSERT_EQ(got.size(), 48000u * 4);
  // Counted instead of asserted per sample, so a wrong rule reports one number and not up to
  // 96,000 failures.
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < 96000; ++i) {
    float v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    // The rule clamps, scales by 32767 and rounds halves away from zero: 0.5 becomes 16383.5 and
    // then 16384.
    const auto expected = static_cast<std::int16_t>(std::round(std::clamp(v, -1.0f, 1.0f) * 32767));
    if (read_i16(got.data() + 2 * i) != expected) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

// Each case starts a capture without packets, since only the Initialize calls and the log matter.
// The loopback flags differ from the microphone flags by 0x00020000, and refusing the first format
// must lead to exactly one further call.
TEST_F(CaptureLoop, NegotiationFlagsAndTheOneRetry) {
  struct Case {
    EndpointCaptureSpec spec;
    bool refuse_extensible;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {LoopbackCapture{0, EndpointRole::Console}, false, 0x88060000},
      {MicrophoneCapture{}, false, 0x88040000},
      {MicrophoneCapture{}, true, 0x88040000},
  };
  for (const auto& c : cases) {
    // Clears the calls recorded for the previous case; otherwise the counts below would add up
    // across cases.
    wsim::reset();
    world(wsim::Script{}, c.refuse_extensible);
    log::Capture logs;
    start(endpoint(c.spec));
    clock_->wait_for_waiters(1);
    EXPECT_EQ(stop(), std::nullopt);
    const auto calls = wsim::initialize_calls();
    // A refused attempt is recorded too, so a refusal followed by the retry makes two calls.
    ASSERT_EQ(calls.size(), c.refuse_extensible ? 2u : 1u);
    EXPECT_EQ(calls[0].flags, c.flags);
    EXPECT_EQ(calls[0].format, extensible_float_format());
    const auto retry =
        logs.find("WASAPI rejected extensible float format; retrying simple float format");
    EXPECT_EQ(retry.size(), c.refuse_extensible ? 1u : 0u);
    if (c.refuse_extensible) {
      EXPECT_EQ(calls[1].format, plain_float_format());
      EXPECT_TRUE(calls[1].accepted);
      EXPECT_EQ(logs.field("WASAPI rejected extensible float format; retrying simple float format",
                           "source_id"),
                "microphone");
      EXPECT_EQ(logs.field("initialized endpoint audio capture format", "extensible"), "false");
    }
  }
}

// Unlike an endpoint capture, process loopback gives up when the extensible format is refused. The
// single recorded Initialize call proves that no plain format was tried.
TEST_F(CaptureLoop, ProcessLoopbackAsksExtensibleOnlyAndFailsWithoutRetry) {
  wsim::World w;
  wsim::Endpoint refusing;
  refusing.refuse_extensible = true;
  w.process_targets[4242] = refusing;
  wsim::set_world(w);
  std::atomic<bool> stop{false};
  // Called on the test's own thread, because the refusal ends it before there is anything to wait
  // for.
  auto r = run_process_loopback_capture(store_, stop, 4242, true, "target", "target", 0);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("0x88890008"), std::string::npos) << r.error();
  const auto calls = wsim::initialize_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "process:4242");
  EXPECT_EQ(calls[0].flags, 0x88040000u);
  EXPECT_EQ(calls[0].format, extensible_float_format());
  const auto activations = wsim::loopback_activations();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].device, "VAD\\Process_Loopback");
  EXPECT_EQ(activations[0].process_id, 4242u);
  EXPECT_TRUE(activations[0].include_tree);
}

// Feeds eight packets that take different stamping and silence paths, and follows them into the
// stored chunks and the final counters. Times are in 100 ns ticks, so 480 frames last 100,000. E
// in the notes below is the end of the previous packet.
TEST_F(CaptureLoop, PacketsBecomeChunksWithCountersInTheFinalReport) {
  using wasapi::kBufferFlagsDataDiscontinuity;
  using wasapi::kBufferFlagsSilent;
  using wasapi::kBufferFlagsTimestampError;
  wsim::Script script;
  script.packets = {
      packet(480, 1'000'000),  // 0: device time kept
      packet(480, 1'050'000),  // 1: behind the end: moved to 1'100'000
      packet(441, 0),          // 2: no device time: at E
      packet(0, 0),            // empty (a null pointer: silent), stamped, dropped by the store
      packet(480, 9'000'000, kBufferFlagsSilent),             // 3: silent
      {100, 0, std::nullopt, 0, 9'100'000},                   // 4: null data
      packet(480, 5'000'000, kBufferFlagsDataDiscontinuity),  // 5: resync backwards
      packet(480, 20'000'000, kBufferFlagsTimestampError),    // 6: at E
  };
  // Trailing bytes that are not a whole float are ignored.
  script.packets[0].data->insert(script.packets[0].data->end(), {1, 2});
  world(script);
  log::Capture logs;
  // The blank id behaves like no id and selects the default microphone, as this world has no
  // endpoint named with spaces. The -300 is the gain that each chunk must carry.
  start(endpoint(MicrophoneCapture{std::string("  "), false, -45, -300, false}));
  // Eight packets give seven chunks, because the store drops the empty one.
  settle(7);
  EXPECT_EQ(stop(), std::nullopt);

  const auto got = chunks();
  ASSERT_EQ(got.size(), 7u);
  // The third packet has 441 frames and ends at 1,291,875, yet the fourth keeps its own later
  // time, so gaps are not closed. The sixth goes back to 5,000,000 and the timeline continues from
  // there, which puts the seventh at 5,100,000.
  const std::int64_t starts[] = {1'000'000, 1'100'000, 1'200'000, 9'000'000,
                                 9'100'000, 5'000'000, 5'100'000};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].start_time, starts[i]) << i;
    EXPECT_EQ(got[i].gain_centibels, -300) << i;
    EXPECT_EQ(*got[i].source_id, "microphone");
  }
  EXPECT_EQ(got[0].pcm.size(), 480u * 4);
  // 0.25 times 32767 is 8191.75, which rounds to 8192. The gain is stored beside the samples and
  // not applied to them, or this value would be smaller.
  EXPECT_EQ(read_i16(got[0].pcm.data()), 8192);
  EXPECT_EQ(got[3].pcm, std::vector<std::uint8_t>(480 * 4, 0));
  EXPECT_EQ(got[4].pcm, std::vector<std::uint8_t>(100 * 4, 0));

  const auto finals = logs.find("audio capture source stats");
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(logs.field("audio capture source stats", "event"), "audio capture source final stats");
  // Silent are the empty, the flagged and the null-data packet. The five repairs are the packet
  // moved forward, the two without device time, the discontinuity and the timestamp error; the
  // discontinuity counts although its device time was kept.
  const std::pair<const char*, const char*> counters[] = {{"packets", "8"},
                                                          {"silent_packets", "3"},
                                                          {"timestamp_errors", "1"},
                                                          {"discontinuities", "1"},
                                                          {"repaired_timestamps", "5"},
                                                          {"queue_drops", "0"},
                                                          {"duplicate_capture_drops", "0"}};
  for (const auto& [name, value] : counters) {
    EXPECT_EQ(logs.field("audio capture source stats", name), value) << name;
  }
}

TEST_F(CaptureLoop, SilenceNeverEntersTheSuppressor) {
  // Tone, silence, tone: the suppressor lags 480 frames, so the tone of the
  // first packet comes out with the third. Fed the silence, it would come
  // out with the second and leave the third silent.
  std::vector<float> tone(960);
  for (std::size_t i = 0; i < 480; ++i) {
    tone[2 * i] = tone[2 * i + 1] = 0.5f * static_cast<float>(std::sin(0.13 * i));
  }
  // The three packets follow each other without a gap at 100,000 ticks each, so stamping changes
  // nothing and only the suppressor's lag decides which chunk has sound.
  wsim::Script script{{{480, 0, float_bytes(tone), 0, 100'000},
                       packet(480, 200'000, wasapi::kBufferFlagsSilent),
                       {480, 0, float_bytes(tone), 0, 300'000}}};
  world(script);
  start(endpoint(MicrophoneCapture{std::nullopt, false, -45, 0, true}));
  settle(3);
  EXPECT_EQ(stop(), std::nullopt);
  const auto got = chunks();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(has_sound(got[0].pcm));
  EXPECT_FALSE(has_sound(got[1].pcm));
  EXPECT_TRUE(has_sound(got[2].pcm));
}

// The periodic line appears after ten seconds of clock time and restarts the counters, and the
// final line reports what came after it.
TEST_F(CaptureLoop, StatsEveryTenSecondsOnlyWithCounts) {
  world(wsim::Sine{1000, 1000});
  log::Capture logs;
  start(endpoint(LoopbackCapture{0, EndpointRole::Communications}));
  clock_->wait_for_waiters(1);
  // Five seconds make 500 packets of 10 ms, still short of the interval, so no line may exist yet.
  clock_->advance(5s);
  settle(500);
  EXPECT_TRUE(logs.find("audio capture source stats").empty());
  clock_->advance(5s);
  settle(1000);
  EXPECT_EQ(stop(), std::nullopt);
  const auto lines = logs.find("audio capture source stats");
  ASSERT_EQ(lines.size(), 2u);
  // Reads a field from one given event, because the periodic and the final line share the same
  // message and must be told apart.
  auto field = [](const log::Event& e, std::string_view name) {
    for (const auto& f : e.fields) {
      if (f.name == name) return f.value;
    }
    return std::string();
  };
  EXPECT_EQ(field(lines[0], "event"), "audio capture source stats");
  // The clock jumps from five to ten seconds in one step, so the first packet handled after the
  // jump already meets the interval: 500 + 1. The final line holds the remaining 1000 - 501 = 499.
  EXPECT_EQ(field(lines[0], "packets"), "501");
  EXPECT_EQ(field(lines[0], "source_id"), "system:communications");
  EXPECT_EQ(field(lines[1], "event"), "audio capture source final stats");
  EXPECT_EQ(field(lines[1], "packets"), "499");

  // Nothing counted: no line at all, periodic or final.
  wsim::reset();
  world(wsim::Script{});
  log::Capture quiet;
  start(endpoint(LoopbackCapture{0, EndpointRole::Console}));
  clock_->wait_for_waiters(1);
  clock_->advance(10s);
  clock_->wait_for_waiters(1);
  EXPECT_EQ(stop(), std::nullopt);
  EXPECT_TRUE(quiet.find("audio capture source stats").empty());
}

TEST_F(CaptureLoop, FailuresEndTheSourceWithTheirError) {
  // The error is searched for as a part of the text, and chunks says how many packets must have
  // been stored before the failure.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    EndpointCaptureSpec spec;
    std::string error;
    std::size_t chunks;
  };
  wsim::Script two{{packet(480, 100), packet(480, 200'000)}};
  const Case cases[] = {
      {"missing microphone id", [] {}, MicrophoneCapture{std::string("{gone}")}, "0x80070490", 0},
      {"no COM", [] { wsim::fail_at(wsim::Point::CoInitialize, platform::win32::kEFail); },
       MicrophoneCapture{}, "Unspecified error", 0},
      {"activate without object", [] { wsim::fail_at(wsim::Point::Activate, 0); },
       LoopbackCapture{}, "0x00000000", 0},
      {"both formats refused",
       [] {
         auto w = wsim::default_world();
         // With the plain format refused as well, the microphone's retry fails too and its error
         // ends the capture.
         for (auto& e : w.endpoints) e.refuse_extensible = e.refuse_plain = true;
         wsim::set_world(w);
       },
       MicrophoneCapture{}, "0x88890008", 0},
      {"start fails", [] { wsim::fail_at(wsim::Point::Start, platform::win32::kEFail); },
       MicrophoneCapture{}, "Unspecified error", 0},
      {"GetBuffer fails", [] { wsim::fail_at(wsim::Point::GetBuffer, platform::win32::kEFail); },
       MicrophoneCapture{}, "Unspecified error", 0},
      {"invalidated after one packet",
       [&] {
         wsim::World w;
         wsim::Endpoint mic;
         mic.id = kMic;
         mic.source = two;
         mic.invalidate_after_packets = 1;
         w.endpoints = {mic};
         // One default entry is enough because a microphone capture without an id looks up the
         // communications role.
         w.defaults[{wasapi::DataFlow::Capture, wasapi::Role::Communications}] = kMic;
         wsim::set_world(w);
       },
       MicrophoneCapture{}, "0x88890004", 1},
  };
  for (const auto& c : cases) {
    // The order matters: reset removes the fault of the previous case, world() sets the ordinary
    // endpoints, and arrange may then replace that world or add a fault.
    wsim::reset();
    world(two);
    c.arrange();
    AudioChunkStore store(60, 1);
    std::atomic<bool> stop{false};
    // Nothing raises the stop flag or moves the clock here, so a case that did not fail by itself
    // would leave this call waiting.
    auto r = run_endpoint_capture(store, stop, c.spec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos)
        << c.name << ": " << r.error().text();
    EXPECT_EQ(store.totals().first, c.chunks) << c.name;
    // Failing at any of these points must still release the audio clients that were created.
    EXPECT_EQ(wsim::live_clients(), 0) << c.name;
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
