#include "app/src/adapters/recording/wgc_direct/recording_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/src/adapters/recording/audio/audio_sources.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/sim/sim.h"
#include "platform/wasapi/sim.h"
#include "platform/win32/message_queue.h"
#include "platform/win32/window_sim.h"
#include "tests/support/temp_home.h"

namespace torvex::adapters::recording::wgc_direct {
namespace {

namespace fs = std::filesystem;
namespace win32 = platform::win32;
using namespace std::chrono_literals;
using records::EncoderBackend;
using records::EncoderPreference;
using records::RecordingStorageMode;
using records::VideoCodecPreference;

// An empty codec list puts no restriction on the choice: choose_encoder accepts an available NVENC
// entry without a list for HEVC, but refuses one that lists only H.264.
hardware::HardwareEncoderInfo entry(EncoderBackend runtime, bool available,
                                    std::vector<VideoCodecPreference> codecs = {}) {
  hardware::HardwareEncoderInfo info;
  info.runtime = runtime;
  info.available = available;
  info.supported_codecs = std::move(codecs);
  return info;
}

// The numbers are stored as given, even zero or far too large, because derive_session_numbers
// applies the limits later. Encoder and codec keep their defaults, so a test that needs a
// particular one sets it on the result.
records::RecordingSessionConfig config_with(RecordingStorageMode mode, std::uint32_t segment,
                                            std::uint32_t buffer, std::uint32_t mbps,
                                            std::uint32_t fps) {
  records::RecordingSessionConfig c;
  c.source_id = "wgc://monitor/1";
  c.storage_mode = mode;
  c.segment_seconds = segment;
  c.buffer_seconds = buffer;
  c.bitrate_mbps = mbps;
  c.target_fps = fps;
  c.resolution = {640, 360};
  return c;
}

// The wanted values are bits per second, frame rate, segment seconds, seconds kept and a size in
// bytes. Seconds kept are the buffer, raised to at least one segment, plus one more segment: a 1 s
// buffer with 3 s segments gives 3 + 3 = 6, and a 4 s buffer with 2 s segments gives 4 + 2 = 6.
TEST(SessionNumbers, DerivedFromTheSettings) {
  struct Case {
    const char* name;
    records::RecordingSessionConfig config;
    SessionNumbers want;
  };
  // The size is the seconds kept times the video bytes per second plus 24,000, with a quarter
  // added. At 8 Mbit/s, 32 s gives 32,000,000 + 768,000 = 32,768,000, and 5/4 of that is
  // 40,960,000. The ceilings case exceeds 22 billion, which does not fit in 32 bits, hence the ull
  // factors.
  const Case cases[] = {
      {"disk 1 s becomes 2 s",
       config_with(RecordingStorageMode::Disk, 1, 4, 8, 30),
       {8'000'000, 30, 2, 6, (6ull * 1'000'000 + 6 * 24'000) * 5 / 4}},
      {"ram 1 s stays",
       config_with(RecordingStorageMode::Ram, 1, 4, 8, 30),
       {8'000'000, 30, 1, 5, (5ull * 1'000'000 + 5 * 24'000) * 5 / 4}},
      {"disk 3 s stays",
       config_with(RecordingStorageMode::Disk, 3, 1, 8, 30),
       {8'000'000, 30, 3, 6, (6ull * 1'000'000 + 6 * 24'000) * 5 / 4}},
      {"zeros take the floors",
       config_with(RecordingStorageMode::Ram, 0, 0, 0, 0),
       {1'000'000, 1, 1, 2, (2ull * 125'000 + 2 * 24'000) * 5 / 4}},
      {"ceilings",
       config_with(RecordingStorageMode::Ram, 12, 900, 250, 500),
       {200'000'000, 360, 10, 910, (910ull * 25'000'000 + 910 * 24'000) * 5 / 4}},
      {"30 s buffer of 2 s segments at 8 Mbit/s",
       config_with(RecordingStorageMode::Ram, 2, 30, 8, 60),
       {8'000'000, 60, 2, 32, 40'960'000}},
  };
  // Together the cases pin the limits: 1 to 200 Mbit/s, 1 to 360 frames per second and segments of
  // 1 to 10 s in RAM mode, while disk mode lifts a 1 s segment to 2 s.
  for (const auto& c : cases) {
    EXPECT_EQ(derive_session_numbers(c.config), c.want) << c.name;
  }
}

// Auto takes a usable NVENC entry and otherwise falls back to Media Foundation, whereas a hardware
// backend asked for by name is refused rather than replaced. AV1 is refused under Auto, NVENC and
// Media Foundation alike, even when the probe reports no codec limits.
TEST(EncoderChoice, LabelsAndRefusals) {
  const auto nvenc = entry(EncoderBackend::Nvenc, true, {VideoCodecPreference::H264});
  const auto nvenc_any = entry(EncoderBackend::Nvenc, true);
  const auto nvenc_absent = entry(EncoderBackend::Nvenc, false);
  // Marked unavailable, yet the HEVC case that falls back to it still succeeds, because Media
  // Foundation is not looked up in the probe results.
  const auto mf = entry(EncoderBackend::MediaFoundation, false);
  const auto amf = entry(EncoderBackend::Amf, true);
  const auto qsv = entry(EncoderBackend::Qsv, true);
  const std::string mf_h264 = "Media Foundation H.264 candidate (negotiating)";
  const std::string mf_av1 =
      "AV1 was requested, but Torvexd's MP4 muxer does not emit av1C tracks yet; use H.264 or "
      "HEVC for saveable clips";
  struct Case {
    const char* name;
    EncoderPreference encoder;
    VideoCodecPreference codec;
    std::vector<hardware::HardwareEncoderInfo> probed;
    // Holds the expected label or, when refused is set, the exact text of the unsupported error.
    std::string label_or_refusal;
    bool refused;
    // Defaults to the fallback backend, so only the cases that expect NVENC name one. Refused
    // cases do not read it.
    EncoderBackend backend = EncoderBackend::MediaFoundation;
  };
  const std::vector<Case> cases = {
      {"auto finds nvenc",
       EncoderPreference::Auto,
       VideoCodecPreference::Auto,
       {mf, nvenc},
       "NVIDIA NVENC H.264 native D3D11",
       false,
       EncoderBackend::Nvenc},
      {"auto hevc skips an h264-only nvenc",
       EncoderPreference::Auto,
       VideoCodecPreference::Hevc,
       {nvenc, mf},
       "Media Foundation HEVC candidate (negotiating)",
       false},
      {"auto skips an unavailable nvenc",
       EncoderPreference::Auto,
       VideoCodecPreference::H264,
       {nvenc_absent},
       mf_h264,
       false},
      {"auto av1 refused even with nvenc",
       EncoderPreference::Auto,
       VideoCodecPreference::Av1,
       {nvenc_any},
       mf_av1,
       true},
      {"nvenc missing",
       EncoderPreference::Nvenc,
       VideoCodecPreference::H264,
       {nvenc_absent, mf},
       "NVIDIA NVENC was requested but no usable NVENC runtime/GPU was detected",
       true},
      {"nvenc av1",
       EncoderPreference::Nvenc,
       VideoCodecPreference::Av1,
       {nvenc_any},
       "AV1 was requested with NVIDIA NVENC, but Torvexd cannot save that codec to MP4 yet; use "
       "H.264 or HEVC",
       true},
      {"nvenc without the codec",
       EncoderPreference::Nvenc,
       VideoCodecPreference::Hevc,
       {nvenc},
       "NVIDIA NVENC was requested with HEVC/H.265, but the probed NVENC adapter did not report "
       "that codec",
       true},
      {"nvenc with no codec list takes hevc",
       EncoderPreference::Nvenc,
       VideoCodecPreference::Hevc,
       {nvenc_any},
       "NVIDIA NVENC HEVC/H.265 native D3D11",
       false,
       EncoderBackend::Nvenc},
      {"amf missing",
       EncoderPreference::Amf,
       VideoCodecPreference::Auto,
       {nvenc},
       "AMD AMF was requested but no usable AMF runtime/GPU was detected",
       true},
      {"amf present is not wired",
       EncoderPreference::Amf,
       VideoCodecPreference::Auto,
       {amf},
       "AMD AMF runtime was detected, but Torvexd's native AMF D3D11 adapter is not wired into "
       "recording yet; use Auto/Media Foundation for now",
       true},
      {"qsv missing",
       EncoderPreference::Qsv,
       VideoCodecPreference::Auto,
       {},
       "Intel Quick Sync/oneVPL was requested but no usable runtime/GPU was detected",
       true},
      {"qsv present is not wired",
       EncoderPreference::Qsv,
       VideoCodecPreference::Auto,
       {qsv},
       "Intel QSV/oneVPL runtime was detected, but Torvexd's native oneVPL D3D11 adapter is not "
       "wired into recording yet; use Auto/Media Foundation for now",
       true},
      {"media foundation needs no entry",
       EncoderPreference::MediaFoundation,
       VideoCodecPreference::H264,
       {},
       mf_h264,
       false},
      {"media foundation av1",
       EncoderPreference::MediaFoundation,
       VideoCodecPreference::Av1,
       {},
       mf_av1,
       true},
      {"software",
       EncoderPreference::Software,
       VideoCodecPreference::Auto,
       {nvenc},
       mf_h264 + " (software requested; Windows may still choose hardware)",
       false},
  };
  for (const auto& c : cases) {
    auto got = choose_encoder(c.encoder, c.codec, c.probed);
    if (c.refused) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), RecordingError::unsupported(c.label_or_refusal)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->label, c.label_or_refusal) << c.name;
      EXPECT_EQ(got->backend, c.backend) << c.name;
      // The codec comes back as requested, so Auto stays Auto even where the label already says
      // H.264.
      EXPECT_EQ(got->codec, c.codec) << c.name;
    }
  }
}

TEST(SessionFolderName, NanosecondsSince1970InPlainDecimal) {
  // The final 42 shows that the count stays an integer throughout. Near 1.77e18 a double can only
  // step by 256, so a detour through floating point would round the 42 away.
  const platform::clock::SystemTime at{std::chrono::nanoseconds(1'765'800'000'000'000'042)};
  EXPECT_EQ(session_folder_name(at), "session_1765800000000000042");
  EXPECT_EQ(session_folder_name(platform::clock::SystemTime{}), "session_0");
}

// The text is the system's message for the code followed by its number in brackets; ENOSPC is 28
// on Linux.
TEST(AdapterErrorFromIo, CarriesTheSystemText) {
  EXPECT_EQ(adapter_error_from_io(std::make_error_code(std::errc::no_space_on_device)),
            RecordingError::adapter("No space left on device (os error 28)"));
}

/// A capture thread stand-in: a message loop that runs until WM_QUIT.
struct FakeCaptureThread {
  capture::WgcThreadHandle handle;

  // Returns only once the thread has its message queue, so a test that posts WM_QUIT afterwards
  // reaches a thread able to receive it. The handle is complete by then and can be moved into a
  // session.
  FakeCaptureThread() {
    // The id is reserved before the thread exists so that the handle and the thread body agree on
    // it; the thread binds itself to it as its first step.
    handle.thread_id = win32::reserve_thread_id();
    handle.ended = std::make_shared<std::atomic<bool>>(false);
    handle.outcome = std::make_shared<std::optional<capture::WgcOutcome>>();
    // Shared ownership keeps the promise alive until both sides are done, since the constructor
    // may return while the thread is still inside set_value.
    auto queue_ready = std::make_shared<std::promise<void>>();
    auto ready = queue_ready->get_future();
    auto spawned = base::spawn_named(
        "fake-capture",
        [id = handle.thread_id, queue_ready, ended = handle.ended, outcome = handle.outcome] {
          win32::bind_current_thread_id(id);
          // Must come before the promise is set, otherwise the constructor could return while a
          // post would still find no queue.
          win32::ensure_message_queue();
          queue_ready->set_value();
          win32::Msg msg;
          while (win32::get_message(msg)) win32::dispatch_message(msg);
          *outcome = capture::WgcOutcome(capture::WgcResult{});
          // Set after the outcome is written, so whoever sees ended as true can also read the
          // outcome.
          ended->store(true);
        });
    // A fatal ASSERT cannot be used here, because it returns a value-less return and constructors
    // do not allow that.
    EXPECT_TRUE(spawned);
    handle.thread.emplace(std::move(*spawned));
    ready.wait();
  }
};

/// Every dependency of the start replaced: a clock the test moves, a fixed
/// probe, audio and capture that report what they were given.
struct SessionHarness {
  // Has to stay the first member: members are initialised in declaration order, and clips is built
  // from home.
  test_support::ScopedTempHome home{"torvex-session", true};
  fs::path clips = home.root() / "clips";
  // Time stands still until a test advances it, so folder names are predictable and the start
  // timeout costs no real waiting.
  std::shared_ptr<platform::clock::ManualClock> clock =
      std::make_shared<platform::clock::ManualClock>(
          platform::clock::SystemTime{std::chrono::nanoseconds(1'765'800'000'123'456'789)});
  // NVENC is available with no codec list, so a default config resolves to the native NVENC H.264
  // label.
  std::vector<hardware::HardwareEncoderInfo> probed = {
      entry(EncoderBackend::Nvenc, true), entry(EncoderBackend::MediaFoundation, true)};
  int audio_starts = 0;
  // The flag given to the audio start. The context and the housekeeping input are expected to
  // carry this same object, so setting it once reaches all three.
  std::shared_ptr<std::atomic<bool>> audio_stop;
  // Null until the capture callback has run, and replaced by each later start; mark() dereferences
  // it without checking.
  std::shared_ptr<SegmentRingState> ring;
  std::optional<CaptureHandlerContext> context;
  // One flag object serves every start made through this harness, so its value carries over from
  // one start to the next.
  capture::HaltFlag halt = std::make_shared<std::atomic<bool>>(false);
  // When true, the capture callback reports output before it returns, so the start does not have
  // to wait. Set it to false to hold a start in its wait.
  bool output_at_start = true;
  // When set, the next start moves the handle out of it, so a test that starts again needs a new
  // one.
  std::optional<FakeCaptureThread> capture_thread;
  std::optional<HousekeepingInput> housekeeping;
  SessionDependencies deps;

  // The callbacks capture this, so they keep pointing at the harness they were built in; a copy
  // would still write to the original.
  SessionHarness() {
    deps.clock = clock;
    deps.clips_dir = clips;
    deps.resolve_source = [](std::string_view) { return std::expected<void, RecordingError>{}; };
    // Reads the member at call time, so a test can change the probe result between two starts.
    deps.probe_encoders = [this] { return probed; };
    deps.start_audio = [this](const records::RecordingSessionConfig&, std::uint32_t,
                              const fs::path& dir, const std::shared_ptr<std::atomic<bool>>& stop)
        -> std::expected<std::shared_ptr<audio::AudioChunkStore>, std::string> {
      ++audio_starts;
      audio_stop = stop;
      // The session folder must exist before audio starts, because the audio directory is placed
      // directly inside it.
      EXPECT_TRUE(fs::is_directory(dir.parent_path()));
      // A null store counts as success, which lets the session run without audio.
      return std::shared_ptr<audio::AudioChunkStore>();
    };
    deps.start_capture =
        [this](const records::RecordingSessionConfig&,
               CaptureHandlerContext c) -> std::expected<CaptureThreadHandle, RecordingError> {
      // Taken before the context is moved away below, and needed first because mark() works
      // through it.
      ring = c.ring;
      if (output_at_start) mark([](SegmentRingFields& f) { f.output_ready = true; });
      context.emplace(std::move(c));
      CaptureThreadHandle handle;
      handle.halt = halt;
      handle.handler = std::make_shared<capture::HandlerCell>();
      if (capture_thread) handle.wgc = std::move(capture_thread->handle);
      return handle;
    };
    deps.start_housekeeping = [this](HousekeepingInput input) -> std::expected<void, std::string> {
      housekeeping.emplace(std::move(input));
      return {};
    };
  }

  // Changes the ring as the capture side would: under its lock, followed by a wake-up for a start
  // that is waiting on it. On a poisoned ring the assertion returns early and change is not
  // called.
  template <class F>
  void mark(F change) {
    auto fields = ring->fields.lock();
    ASSERT_TRUE(fields);
    change(**fields);
    ring->changed.notify_all();
  }

  fs::path segments() const { return clips / "segments"; }

  std::vector<fs::path> session_folders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // The error_code form yields an empty range when the segments folder does not exist, so no
    // folders and no parent folder both give an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(segments(), ec)) found.push_back(e.path());
    return found;
  }
};

// GoogleTest builds a new fixture for each test, so each one gets its own home, clock and flags.
// Inheriting the harness also lets *this be passed where a SessionHarness is expected.
struct SessionStart : ::testing::Test, SessionHarness {};

// Follows one session from start to stop: first that its parts share the same flag and ring, then
// that the stop raises the stop, rotate and halt flags and removes the folder.
TEST_F(SessionStart, StartsInItsFolderAndStopsTwiceQuietly) {
  auto config = config_with(RecordingStorageMode::Disk, 1, 4, 8, 30);
  config.audio.track_layout = records::AudioTrackLayout::MixedAndSeparate;
  auto session = start_recording_session(config, deps);
  ASSERT_TRUE(session) << session.error().display();

  const auto folder = segments() / "session_1765800000123456789";
  EXPECT_EQ((*session)->folder(), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  // Disk mode raised the configured 1 s segment to 2 s, and the context below has to carry the
  // raised value too.
  EXPECT_EQ((*session)->segment_duration(), 2s);
  EXPECT_EQ((*session)->track_layout(), records::AudioTrackLayout::MixedAndSeparate);
  EXPECT_EQ(audio_starts, 1);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->encoder_label, "NVIDIA NVENC H.264 native D3D11");
  EXPECT_EQ(context->segment_seconds, 2u);
  EXPECT_EQ(context->stop, audio_stop);
  ASSERT_TRUE(housekeeping);
  EXPECT_EQ(housekeeping->stop, audio_stop);
  EXPECT_EQ(housekeeping->ring, ring);
  EXPECT_TRUE(session_is_running(**session));

  // Leaves a file behind so that the stop has to remove a folder that is not empty.
  std::ofstream(folder / "segment_00000000.h264") << "x";
  stop_capture_thread(**session);
  EXPECT_TRUE(audio_stop->load());
  EXPECT_TRUE(context->rotate_requested->load());
  EXPECT_TRUE(halt->load());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(session_is_running(**session));

  // The second finds the slot and the ring empty.
  stop_capture_thread(**session);
  EXPECT_FALSE(session_is_running(**session));
  EXPECT_EQ(ring_buffered_seconds(**session), 0u);
}

// The start runs on another thread and blocks in its wait while this thread plays one event. A
// failure text wins even if output arrived with it, and a capture that ends without a text gives
// the timeout message although the clock has not moved.
TEST_F(SessionStart, FirstOutputWait) {
  struct Case {
    const char* name;
    std::function<void(SessionHarness&)> during_wait;
    std::optional<std::string> failure;
  };
  const std::string timeout(kFirstOutputTimeoutText);
  const Case cases[] = {
      {"output arrives", [](SessionHarness& t) { t.mark([](auto& f) { f.output_ready = true; }); },
       std::nullopt},
      {"nothing for 8 s", [](SessionHarness& t) { t.clock->advance(8s); }, timeout},
      {"the capture failed", [](SessionHarness& t) { t.mark([](auto& f) { f.failure = "boom"; }); },
       "boom"},
      {"output together with a failure",
       [](SessionHarness& t) {
         t.mark([](auto& f) {
           f.output_ready = true;
           f.failure = "late";
         });
       },
       "late"},
      {"capture ended without a text",
       [](SessionHarness& t) { t.mark([](auto& f) { f.running = false; }); }, timeout},
  };
  for (const auto& c : cases) {
    output_at_start = false;
    auto started = std::async(std::launch::async, [&] {
      return start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
    });
    // Returns once the start is waiting on the clock. Acting earlier could touch a ring that is
    // not there yet, or advance the time before the 8 s limit has been set.
    clock->wait_for_waiters(1);
    c.during_wait(*this);
    auto session = started.get();
    if (!c.failure) {
      ASSERT_TRUE(session) << c.name;
      // Drops the last reference, which has to stop the session just as an explicit stop would.
      session->reset();
      EXPECT_TRUE(session_folders().empty()) << c.name << ": the last release stops";
      continue;
    }
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), RecordingError::adapter(*c.failure)) << c.name;
    EXPECT_TRUE(audio_stop->load()) << c.name;
    EXPECT_TRUE(halt->load()) << c.name;
    EXPECT_TRUE(session_folders().empty()) << c.name;
    halt->store(false);
  }
}

TEST_F(SessionStart, FailuresBeforeTheAudioStartNothing) {
  fs::create_directories(clips);
  // A plain file named segments makes creating the session folder beneath it fail with ENOTDIR,
  // which is 20 on Linux.
  std::ofstream(segments()) << "a file where the folder goes";
  auto session = start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), RecordingError::adapter("Not a directory (os error 20)"));
  EXPECT_EQ(audio_starts, 0);

  // The file still blocks the folder, so getting Unsupported here shows that the encoder is chosen
  // before the folder is made.
  probed = {entry(EncoderBackend::Amf, true)};
  auto config = config_with(RecordingStorageMode::Ram, 1, 4, 8, 30);
  config.encoder = EncoderPreference::Amf;
  session = start_recording_session(config, deps);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, RecordingError::Kind::Unsupported);
  EXPECT_EQ(audio_starts, 0);
}

TEST_F(SessionStart, FailuresAfterTheAudioTearEverythingDown) {
  struct Case {
    const char* name;
    // Replaces one dependency of a harness with a version that fails.
    std::function<void(SessionHarness&)> arrange;
    RecordingError want;
  };
  const Case cases[] = {
      {"capture method refused",
       [](SessionHarness& t) {
         t.deps.start_capture =
             [](const records::RecordingSessionConfig&,
                CaptureHandlerContext) -> std::expected<CaptureThreadHandle, RecordingError> {
           return std::unexpected(RecordingError::adapter("Failed to find the specified monitor."));
         };
       },
       RecordingError::adapter("Failed to find the specified monitor.")},
      {"housekeeping thread not created",
       [](SessionHarness& t) {
         t.deps.start_housekeeping = [](HousekeepingInput) -> std::expected<void, std::string> {
           return std::unexpected("failed to spawn thread : Resource temporarily unavailable");
         };
       },
       RecordingError::adapter("failed to spawn thread : Resource temporarily unavailable")},
  };
  for (const auto& c : cases) {
    // A separate harness for each case, so replaced callbacks and raised flags do not leak into
    // the next one.
    SessionHarness t;
    c.arrange(t);
    auto session =
        start_recording_session(config_with(RecordingStorageMode::Disk, 1, 4, 8, 30), t.deps);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error(), c.want) << c.name;
    // Non-null only if the audio start was reached, which proves that there was something to tear
    // down.
    ASSERT_TRUE(t.audio_stop) << c.name;
    EXPECT_TRUE(t.audio_stop->load()) << c.name;
    EXPECT_TRUE(t.session_folders().empty()) << c.name;
  }
}

/// The names of this process's threads as the system shows them.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Linux lists each thread of the process as a directory here, with its name in comm. A thread
  // that ends between the listing and the read gives an empty name, which matches no prefix.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

bool audio_thread_alive() {
  for (const auto& name : thread_names()) {
    // Linux cuts thread names to 15 characters; this prefix has 12, so it survives whatever suffix
    // follows.
    if (name.starts_with("torvex-audio")) return true;
  }
  return false;
}

capture::WgcResult capture_that_fails(capture::WgcCaptureSettings) {
  return std::unexpected(capture::GraphicsCaptureApiError{
      capture::GraphicsCaptureApiError::Kind::FailedToCreateDispatcherQueueController, {}});
}

// Runs the real audio sources on a simulated WASAPI and a real capture thread whose body fails at
// once. The error must travel from that thread into the start's result, and the audio threads must
// end although no session was returned.
TEST_F(SessionStart, CaptureFailingOnItsThreadEndsTheRealAudioThreads) {
  namespace wsim = platform::sim::wasapi;
  wsim::reset();
  wsim::World world;
  wsim::Endpoint speakers;
  speakers.id = "speakers";
  speakers.flow = platform::wasapi::DataFlow::Render;
  speakers.source = wsim::Sine{100, 440};
  world.endpoints.push_back(speakers);
  // Both default roles refer to the endpoint by its id, so the string has to match speakers.id.
  world.defaults[{platform::wasapi::DataFlow::Render, platform::wasapi::Role::Console}] =
      "speakers";
  world.defaults[{platform::wasapi::DataFlow::Render, platform::wasapi::Role::Communications}] =
      "speakers";
  wsim::set_world(world);

  deps.start_audio = [](const records::RecordingSessionConfig& config, std::uint32_t retention,
                        const fs::path& dir, const std::shared_ptr<std::atomic<bool>>& stop) {
    auto store =
        audio::start_audio_sources(config.audio, std::nullopt, retention,
                                   config.storage_mode == RecordingStorageMode::Disk, dir, stop);
    // The threads name themselves once they run.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    // Without this wait the last check could pass simply because no audio thread had appeared yet.
    while (!audio_thread_alive() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(audio_thread_alive());
    return store;
  };
  deps.start_capture =
      [](const records::RecordingSessionConfig& config,
         CaptureHandlerContext c) -> std::expected<CaptureThreadHandle, RecordingError> {
    auto started = capture::start_wgc_capture_thread(
        capture_that_fails,
        capture::make_wgc_settings(config.source_id, capture::SessionHandlerInput{std::move(c), {}},
                                   {}));
    // Carries the capture thread's own error text into the adapter error that the test compares
    // below.
    if (!started) return std::unexpected(RecordingError::adapter(started.error()));
    return CaptureThreadHandle{};
  };
  auto config = config_with(RecordingStorageMode::Disk, 1, 4, 8, 30);
  config.audio.mode = records::AudioCaptureMode::System;
  auto session = start_recording_session(config, deps);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(),
            RecordingError::adapter("Failed to create dispatcher queue controller"));
  EXPECT_TRUE(session_folders().empty());
  // The audio threads end on the stop flag within their 200 ms poll.
  EXPECT_TRUE(wsim::wait_no_live_clients(5000ms));
  const auto limit = std::chrono::steady_clock::now() + 5s;
  // The start does not wait for the audio threads, and a thread can release its client before it
  // disappears from the process, so its name is polled in real time.
  while (audio_thread_alive() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(audio_thread_alive());
  wsim::reset();
}

// A start clears out session folders that no live session owns, with their contents, and leaves
// folders without the session_ prefix alone.
TEST_F(SessionStart, LeftoverSessionFoldersGoLiveOnesStay) {
  auto first = start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
  ASSERT_TRUE(first);
  fs::create_directories(segments() / "session_12" / "audio");
  std::ofstream(segments() / "session_12" / "segment_00000001.h264") << "left behind";
  fs::create_directories(segments() / "keep_me");

  // Gives the second session a name of its own: session_1765800001123456789 instead of
  // session_1765800000123456789.
  clock->advance(1s);
  auto second = start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(segments() / "session_12"));
  EXPECT_TRUE(fs::exists(segments() / "keep_me"));
  EXPECT_TRUE(fs::is_directory((*first)->folder())) << "a live session's folder stays";
  EXPECT_TRUE(fs::is_directory((*second)->folder()));
}

// A refusal for lack of a queue is retried until the post is taken and the thread is joined. Any
// other refusal is tried once and the thread is left running, so the stop cannot hang on it.
TEST_F(SessionStart, QuitPostIsRetriedWhileTheThreadHasNoQueue) {
  platform::sim::ScopedReset windows{platform::sim::win32::reset_windows};
  struct Case {
    const char* name;
    // Results for the next posts, used up in order; once the list is empty, posts go through.
    std::vector<win32::Hresult> refusals;
    bool ended_before_the_stop;
    bool joined;
  };
  // The error that PostThreadMessage gives for a thread without a message queue.
  const auto no_queue = win32::hresult_from_win32(win32::kErrorInvalidThreadId);
  const Case cases[] = {
      {"three times no queue, then taken", {no_queue, no_queue, no_queue}, false, true},
      {"taken at once", {}, false, true},
      {"another error abandons the thread", {win32::kEAccessDenied}, false, false},
      {"a finished thread is joined", {}, true, true},
  };
  for (const auto& c : cases) {
    capture_thread.emplace();
    // Copied before the start moves the handle into the session; the flag is shared, so it still
    // follows the thread.
    auto ended = capture_thread->handle.ended;
    const auto id = capture_thread->handle.thread_id;
    auto session =
        start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
    ASSERT_TRUE(session) << c.name;
    if (c.ended_before_the_stop) {
      // Posted before the refusals are scripted, so that the stop meets a thread that has already
      // finished.
      ASSERT_TRUE(win32::post_thread_message(id, win32::kWmQuit, 0, 0)) << c.name;
      while (!ended->load()) std::this_thread::yield();
    }
    // The counter keeps running across cases, so only the difference counts: 3 for three missing
    // queues, 1 for the denied post that is not retried.
    const auto refused_before = platform::sim::win32::refused_posts();
    platform::sim::win32::script_posts(c.refusals);
    stop_capture_thread(**session);
    // A thread that has just ended may still take the post or refuse it;
    // either way it is joined.
    if (!c.ended_before_the_stop) {
      EXPECT_EQ(platform::sim::win32::refused_posts() - refused_before, c.refusals.size())
          << c.name;
    }
    // Read right after the stop returns. True means the stop waited for the thread; false means it
    // is still in its message loop.
    EXPECT_EQ(ended->load(), c.joined) << c.name;
    if (!c.joined) {
      // The abandoned thread still runs its loop. The single scripted refusal is used up, so this
      // post arrives and ends it before the next case.
      ASSERT_TRUE(win32::post_thread_message(id, win32::kWmQuit, 0, 0)) << c.name;
      while (!ended->load()) std::this_thread::yield();
    }
  }
}

// The diagnostics are stored before the ring is poisoned, so the later nullopt comes from the
// poisoning and not from missing data.
TEST_F(SessionStart, QueriesReadTheRingAndAnswerQuietlyWhenPoisoned) {
  auto session = start_recording_session(config_with(RecordingStorageMode::Ram, 1, 4, 8, 30), deps);
  ASSERT_TRUE(session);
  EXPECT_EQ(capture_diagnostics_snapshot(**session), std::nullopt);
  records::CaptureDiagnostics facts;
  facts.source_width = 1280;
  facts.downscale_path = "d3d11-video-processor encoder scaler";
  mark([&](SegmentRingFields& f) { f.diagnostics = facts; });
  EXPECT_EQ(capture_diagnostics_snapshot(**session), facts);
  EXPECT_EQ(ring_buffered_seconds(**session), 0u);

  (void)ring->fields.with([](SegmentRingFields&) { throw std::runtime_error("holder failed"); });
  // The exception thrown inside with() has poisoned the lock. From here the queries give their
  // quiet answers, false, 0 and nullopt, instead of passing the error on.
  EXPECT_FALSE(session_is_running(**session));
  EXPECT_EQ(ring_buffered_seconds(**session), 0u);
  EXPECT_EQ(capture_diagnostics_snapshot(**session), std::nullopt);
  stop_capture_thread(**session);
  EXPECT_FALSE(fs::exists((*session)->folder())) << "the folder goes even with a poisoned ring";
}

}  // namespace
}  // namespace torvex::adapters::recording::wgc_direct
