/*
 * Runs run_audio_capture_thread on a simulated WASAPI that is told to fail at one point, and
 * checks what the failure leaves behind: one log event with the expected level, target and fields,
 * and no buffered audio. Each row of the table pairs a source with the failing call and its error
 * code. The simulator is reset before each row, so the rows do not depend on their order.
 */
#include "app/src/adapters/recording/audio/source_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/src/log/log.h"
#include "platform/sim/sim.h"
#include "platform/wasapi/sim.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace wsim = platform::sim::wasapi;

TEST(SourceThreads, ACaptureThatEndsInAnErrorIsWarnedOnceWithItsSource) {
  platform::sim::ScopedReset reset{wsim::reset};
  struct Case {
    const char* name;
    AudioSourceSpec source;
    wsim::Point point;
    platform::win32::Hresult code;
    log::Level level;
    const char* message;
    const char* target;
    std::map<std::string, std::string> fields;
    // Null skips the check of the error field, as in the last row.
    const char* error_part;
  };
  const Case cases[] = {
      {"process loopback refused",
       ProcessSource{"app:chat.exe", "CHAT.EXE", 4242, 25, true},
       wsim::Point::ProcessLoopbackActivate,
       platform::win32::kEAccessDenied,
       log::Level::Warn,
       "process WASAPI loopback stopped",
       "torvex_desktop_lib::adapters::recording::audio::wasapi_loopback",
       {{"pid", "4242"}, {"label", "CHAT.EXE"}},
       "0x80070005"},
      {"microphone without COM",
       MicrophoneSource{},
       wsim::Point::CoInitialize,
       platform::win32::kEFail,
       log::Level::Warn,
       "microphone WASAPI capture stopped",
       "torvex_desktop_lib::adapters::recording::audio::sources",
       {},
       "Unspecified error"},
      {"system source in the wrong body",
       SystemSource{},
       wsim::Point::CoInitialize,
       platform::win32::kEFail,
       log::Level::Error,
       "audio capture thread started for a system loopback source",
       "torvex_desktop_lib::adapters::recording::audio::sources",
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wsim::reset();
    wsim::fail_at(c.point, c.code);
    log::Capture logs;
    auto store = std::make_shared<AudioChunkStore>(30, 1);
    // The body returns once its capture has ended: on the test's thread.
    run_audio_capture_thread(c.source, store, std::make_shared<std::atomic<bool>>(false));
    auto events = logs.find(c.message);
    // Stops the test on zero or repeated events, since the lines below index events[0].
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, c.level);
    EXPECT_EQ(events[0].target, c.target);
    for (const auto& [name, value] : c.fields) {
      EXPECT_EQ(logs.field(c.message, name), value) << name;
    }
    if (c.error_part) {
      // A missing error field becomes an empty string, in which find returns npos, so the check
      // fails instead of throwing.
      EXPECT_NE(logs.field(c.message, "error").value_or("").find(c.error_part), std::string::npos);
    }
    // No row gets as far as delivering a packet, so the store must still be empty.
    EXPECT_EQ(buffered_audio_totals(*store).first, 0u);
  }
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
