/*
 * Drives the save-time audio mix from the chunk store to finished AAC tracks and, in one test, on
 * into an MP4 that ffprobe and ffmpeg read back. Tones go into the store as 10 ms chunks, a
 * selection gives the time range, and mix_clip_audio encodes the mixed track and the per-source
 * tracks as numbered jobs on worker threads. An encoder factory records which thread ran each job
 * and can make one job fail. The fixture resets the simulated encoder, priority and thread state
 * around each test and checks that COM and transform counts return to zero.
 */
#include "app/src/adapters/recording/audio/save_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/src/adapters/recording/audio/mixing.h"
#include "app/src/adapters/recording/muxer/elementary_mux.h"
#include "core/src/log/log.h"
#include "platform/media_foundation/aac_sim.h"
#include "platform/sim/threads.h"
#include "platform/thread_priority/thread_priority.h"

namespace torvex::adapters::recording::audio {
namespace {

namespace fs = std::filesystem;
namespace mf_sim = platform::sim::media_foundation;
using platform::win32::hresult;

constexpr platform::win32::Hresult kSaveFail = hresult(0x80004005);
constexpr std::int64_t T0 = 100'000'000;
constexpr std::int64_t kSecond = 10'000'000;
constexpr std::int64_t kChunkTicks = 100'000;  // 480 frames

/// A private folder that HOME and XDG_* point into while it lives.
class TempHome {
 public:
  TempHome() {
    root_ = fs::path(::testing::TempDir()) /
            ("save-audio-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    for (const char* name :
         {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      const char* old = std::getenv(name);
      // Copied before setenv can invalidate the pointer; nullopt records a variable that was not
      // set, so the destructor unsets it rather than leaving it empty.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      fs::path dir = root_ / name;
      fs::create_directories(dir);
      ::setenv(name, dir.c_str(), 1);
    }
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    std::error_code ec;
    // The error_code form keeps a failed delete from throwing out of the destructor.
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the command through the shell and returns stdout and stderr together. The result is empty
// only if the command printed nothing and ended with status 0, which is what callers compare with;
// a pipe that fails to open counts as status -1.
std::string run_save_probe(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  char buf[512];
  while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
    out += buf;
  }
  if (int status = pipe != nullptr ? ::pclose(pipe) : -1; status != 0) {
    out += "\nexit status " + std::to_string(status);
  }
  return out;
}

/// A source's sine in 10 ms chunks over [from, to) on the recorder clock; the
/// phase follows the clock, so a hole leaves the rest in place.
struct Tone {
  const char* id;
  const char* label;
  double hz = 440;
  double amplitude = 8000;  // 0: digital silence
  std::int64_t from = T0;
  std::int64_t to = T0 + kSecond;
};

void push_tone(AudioChunkStore& store, const Tone& tone) {
  // A chunk is pushed whole for each start before the end, so the span should be a multiple of
  // 100,000 ticks or the last chunk runs past it.
  for (std::int64_t t = tone.from; t < tone.to; t += kChunkTicks) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(480 * 4);
    // The frame number counts from T0: a chunk at T0 + 20,000,000 starts at frame 96,000 even if
    // nothing was pushed before it. It is negative for tones that begin before T0.
    std::int64_t first = (t - T0) * 48'000 / kSecond;
    for (std::int64_t i = 0; i < 480; ++i) {
      double v = tone.amplitude *
                 std::sin(2 * std::numbers::pi * tone.hz * static_cast<double>(first + i) / 48'000);
      auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v)));
      for (int ch = 0; ch < 2; ++ch) {
        pcm.push_back(static_cast<std::uint8_t>(s));
        pcm.push_back(static_cast<std::uint8_t>(s >> 8));
      }
    }
    push_audio_chunk(store, std::move(pcm), t, 0, tone.id, tone.label);
  }
}

// Sets just the time range, which is enough for mixing; the test that writes a clip fills in the
// video fields itself.
ClipSelection window(std::int64_t start, std::int64_t end) {
  ClipSelection selection;
  selection.window_start = start;
  selection.window_end = end;
  return selection;
}

// On Linux the nice value belongs to a thread, and getpriority accepts a thread id, so this reads
// the calling thread alone.
int thread_nice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

// The process id is also the main thread's id. Five steps are added and the result stops at 19,
// the weakest nice level: 0 gives 5, 17 gives 19.
int below_normal_nice() {
  return std::min(::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid())) + 5, 19);
}

std::vector<std::string> labels_of(const std::vector<EncodedAudioTrack>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) {
    out.push_back(t.track_label);
  }
  return out;
}

// Clears scripted encoder, priority and spawn failures on both sides of a test, as they would
// otherwise carry over into the next one in the process.
class SaveAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    mf_sim::reset_aac();
    platform::sim::thread_priority::reset();
    platform::sim::threads::reset();
  }
  void TearDown() override {
    // Every CoInitializeEx of every worker was matched, whatever the path.
    EXPECT_EQ(mf_sim::com_init_outstanding(), 0);
    EXPECT_EQ(mf_sim::live_aac_transforms(), 0);
    mf_sim::reset_aac();
    platform::sim::thread_priority::reset();
    platform::sim::threads::reset();
  }
  TempHome home_;
};

/// Which worker ran each job, at which nice; one job can be scripted to fail.
/// Job 0 waits for job 1 to begin, so two workers provably share the table.
class JobRecorder {
 public:
  std::optional<std::size_t> failing_job;
  mf_sim::AacScript failure;

  SaveEncoderFactory factory() {
    // Runs on the worker that took the job, which is how the thread and its nice value get
    // recorded. The lambda holds this, so the recorder has to outlive the mix.
    return [this](std::size_t job) -> std::unique_ptr<AacEncoder> {
      {
        std::unique_lock lock(mutex_);
        runs_[job] = {std::this_thread::get_id(), thread_nice()};
        changed_.notify_all();
        // The wait releases the mutex, so job 1 can record itself and wake job 0. With job 0 held,
        // another worker has to take job 1.
        if (job == 0 && rendezvous) {
          // Bounded: a lone worker would otherwise wait here for ever.
          changed_.wait_for(lock, std::chrono::seconds(20), [&] { return runs_.count(1) > 0; });
        }
      }
      // An empty failing_job equals no index. The script applies per thread and is cleared right
      // after create, so other jobs on this worker stay unaffected, while later failures such as
      // ProcessInput still belong to the encoder made here.
      mf_sim::set_thread_aac_script(job == failing_job ? std::optional(failure) : std::nullopt);
      auto made = AacEncoder::create();
      mf_sim::set_thread_aac_script(std::nullopt);
      return made ? std::move(*made) : nullptr;
    };
  }
  // Like threads and nices, this reads runs_ without the mutex, so it is for use after
  // mix_clip_audio has returned.
  std::set<std::size_t> jobs() const {
    std::set<std::size_t> out;
    for (const auto& [job, run] : runs_) {
      out.insert(job);
    }
    return out;
  }
  std::size_t threads() const {
    // Thread ids can be reused once a thread ends, so a count of two relies on the rendezvous
    // keeping both workers alive together.
    std::set<std::thread::id> ids;
    for (const auto& [job, run] : runs_) {
      ids.insert(run.thread);
    }
    return ids.size();
  }
  std::set<int> nices() const {
    std::set<int> out;
    for (const auto& [job, run] : runs_) {
      out.insert(run.nice);
    }
    return out;
  }
  // Set it only where a second job is expected; with job 0 alone the wait lasts its full 20
  // seconds.
  bool rendezvous = false;

 private:
  struct Run {
    std::thread::id thread;
    int nice = 0;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, Run> runs_;
};

TEST_F(SaveAudio, JobTable) {
  mf_sim::AacScript create_fails;
  create_fails.create_failure = kSaveFail;
  mf_sim::AacScript input_fails;
  input_fails.process_input_failure = kSaveFail;
  // The silent source runs a second longer than the audible ones.
  const Tone a{"app:a", "A", 440, 8000, T0, T0 + kSecond};
  const Tone b{"app:b", "B", 1000, 8000, T0, T0 + kSecond};
  const Tone silent_long{"app:c", "C", 440, 0, T0, T0 + 2 * kSecond};
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    std::optional<std::size_t> failing_job;
    mf_sim::AacScript failure;
    bool priority_fails;
    bool has_audio;
    std::vector<std::string> tracks;
    std::vector<std::string> labels;
    std::set<std::size_t> jobs;
    std::size_t threads;
    const char* warning;
  };
  // Job 0 is the mixed track and the audible sources follow as jobs 1 and up. A lone audible
  // source gets no job of its own, yet its label is reported. Silent sources get neither job nor
  // label, though all-silent input still yields a mixed track.
  const Case cases[] = {
      {"one audible source", {a}, {}, {}, false, true, {}, {"A"}, {0}, 1, nullptr},
      {"priority refused", {a}, {}, {}, true, true, {}, {"A"}, {0}, 1, nullptr},
      {"two audible, one silent",
       {silent_long, a, b},
       {},
       {},
       false,
       true,
       {"A", "B"},
       {"A", "B"},
       {0, 1, 2},
       2,
       nullptr},
      {"all silent",
       {silent_long, {"app:d", "D", 440, 0, T0, T0 + 2 * kSecond}},
       {},
       {},
       false,
       true,
       {},
       {},
       {0},
       1,
       nullptr},
      {"mixed job fails",
       {a, b},
       0,
       create_fails,
       false,
       false,
       {},
       {},
       {0, 1, 2},
       2,
       "continuous AAC encoder unavailable at save"},
      {"per-source job fails",
       {a, b},
       2,
       input_fails,
       false,
       true,
       {"A"},
       {"A"},
       {0, 1, 2},
       2,
       "AAC encode failed during save-time clip mix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    AudioChunkStore store(60, 4);
    for (const Tone& tone : c.tones) {
      push_tone(store, tone);
    }
    if (c.priority_fails) {
      platform::sim::thread_priority::fail_set_priority(EPERM);
    }
    JobRecorder recorder;
    recorder.failing_job = c.failing_job;
    recorder.failure = c.failure;
    recorder.rendezvous = c.threads == 2;
    auto got = mix_clip_audio(store, window(T0, T0 + 2 * kSecond), recorder.factory());
    platform::sim::thread_priority::reset();

    EXPECT_EQ(recorder.jobs(), c.jobs);
    EXPECT_EQ(recorder.threads(), c.threads);
    // A refused priority change is no reason to fail: the worker then runs at the nice value it
    // inherited from this thread.
    EXPECT_EQ(recorder.nices(),
              (std::set<int>{c.priority_fails ? thread_nice() : below_normal_nice()}));
    EXPECT_EQ(mf_sim::com_init_outstanding(), 0);
    if (c.warning) {
      EXPECT_EQ(capture.find(c.warning).size(), 1u);
    }
    // Without the mixed track there is no result, even when the per-source jobs succeed; a failed
    // per-source job takes away just its own track and label.
    ASSERT_EQ(got.has_value(), c.has_audio);
    if (!got) {
      continue;
    }
    EXPECT_EQ(labels_of(got->tracks), c.tracks);
    EXPECT_EQ(got->labels, c.labels);
    ASSERT_FALSE(got->mixed.empty());
    // The mixed track holds every chunk, silent ones too, so it lasts as
    // long as the longest source; a per-source track as long as its source.
    // Priming and the last partial frame add up to two access units.
    auto ends_near = [](const std::vector<AacPacket>& packets, std::int64_t end) {
      EXPECT_EQ(packets.front().start_time, 0);
      // An access unit is 1,024 frames, or 213,333.3 ticks at 48 kHz, rounded up here.
      EXPECT_NEAR(static_cast<double>(packets.back().start_time + packets.back().duration),
                  static_cast<double>(end), 2 * 213'334.0);
    };
    std::int64_t longest = 0;
    for (const Tone& t : c.tones) {
      longest = std::max(longest, t.to - T0);
    }
    ends_near(got->mixed, longest);
    for (const auto& track : got->tracks) {
      ends_near(track.packets, kSecond);
      EXPECT_EQ(track.source_id, track.track_label == "A" ? "app:a" : "app:b");
    }
    // The logged count includes a per-source job that failed: with job 2 failing, one track is
    // left but stems is 2.
    EXPECT_EQ(capture.field("clip audio mix timing", "stems"),
              std::to_string(c.tracks.size() + (c.failing_job.value_or(0) > 0 ? 1 : 0)));
  }
}

TEST_F(SaveAudio, EveryFailingPerSourcePathLeavesOnlyThatSourceOut) {
  auto with = [](auto set) {
    mf_sim::AacScript s;
    set(s);
    return s;
  };
  struct Case {
    const char* name;
    mf_sim::AacScript script;
    const char* warning;
  };
  const char* unavailable = "continuous AAC encoder unavailable at save";
  const char* encode = "AAC encode failed during save-time clip mix";
  // The warning depends on the stage: setup failures up to the input type, failures while
  // encoding, and failures in the final drain each have their own text.
  const Case cases[] = {
      {"CoInitializeEx", with([](auto& s) { s.co_initialize_failure = kSaveFail; }), unavailable},
      {"CoCreateInstance", with([](auto& s) { s.create_failure = kSaveFail; }), unavailable},
      {"SetOutputType", with([](auto& s) { s.output_type_failure = kSaveFail; }), unavailable},
      {"SetInputType", with([](auto& s) { s.input_type_failure = kSaveFail; }), unavailable},
      {"ProcessInput", with([](auto& s) { s.process_input_failure = kSaveFail; }), encode},
      {"harvest", with([](auto& s) { s.process_output_failure = kSaveFail; }), encode},
      {"drain", with([](auto& s) { s.drain_failure = kSaveFail; }),
       "AAC finalization failed during save-time clip mix"},
  };
  // One store serves each case, so a mix must not use up its chunks.
  AudioChunkStore store(60, 4);
  push_tone(store, {"app:a", "A", 440});
  push_tone(store, {"app:b", "B", 1000});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    JobRecorder recorder;
    // Job 1 is source A, the first one pushed, which leaves B as the track to expect.
    recorder.failing_job = 1;
    recorder.failure = c.script;
    auto got = mix_clip_audio(store, window(T0, T0 + kSecond), recorder.factory());
    ASSERT_TRUE(got);
    EXPECT_EQ(labels_of(got->tracks), std::vector<std::string>{"B"});
    EXPECT_EQ(got->labels, std::vector<std::string>{"B"});
    auto warned = capture.find(c.warning);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(capture.field(c.warning, "error")->starts_with("Windows Media Foundation error: "));
    // Checked inside the loop, so a count left open is tied to the stage that caused it; a failed
    // CoInitializeEx must not be matched by an uninitialize.
    EXPECT_EQ(mf_sim::com_init_outstanding(), 0);
    EXPECT_EQ(mf_sim::live_aac_transforms(), 0);
  }
}

TEST_F(SaveAudio, NoSaveTimeAudio) {
  struct Case {
    const char* name;
    ClipSelection selection;
    bool with_chunks;
    bool spawn_fails;
  };
  const Case cases[] = {
      {"no time range", window(T0, T0), true, false},
      {"no chunks in the range", window(T0 + 5 * kSecond, T0 + 6 * kSecond), true, false},
      {"empty store", window(T0, T0 + kSecond), false, false},
      {"no worker starts", window(T0, T0 + kSecond), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    AudioChunkStore store(60, 4);
    if (c.with_chunks) {
      push_tone(store, {"app:a", "A", 440, 8000, T0});
      push_tone(store, {"app:b", "B", 1000, 8000, T0});
    }
    if (c.spawn_fails) {
      platform::sim::threads::fail_spawn(EAGAIN);
    }
    EXPECT_FALSE(mix_clip_audio(store, c.selection));
    platform::sim::threads::reset();
    // Empty input is a quiet outcome; failing to start workers is logged once, not once per worker
    // or source.
    EXPECT_EQ(capture.find("save-time audio worker could not start").size(),
              c.spawn_fails ? 1u : 0u);
  }
}

TEST_F(SaveAudio, FinishedTracksCountFromTheRangeStart) {
  struct Case {
    const char* name;
    std::int64_t first_chunk;  // relative to the range start
    std::size_t at_zero;       // packets that end up at time 0
    std::int64_t first_later;  // the first packet after those
  };
  const Case cases[] = {
      {"0.3 s after the start", 3'000'000, 0, 3'000'000},
      // Access unit k starts k * 213,333.3 ticks after the first input, so
      // units 0 to 23 began before the range: all at 0, unit 24 at 0.012 s.
      {"0.5 s before the start", -5'000'000, 24, 120'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoder = AacEncoder::create();
    ASSERT_TRUE(encoder);
    AudioChunkStore store(60, 1);
    push_tone(store, {"app:a", "A", 440, 8000, T0 + c.first_chunk, T0 + c.first_chunk + kSecond});
    // The window reaches a second before T0, so chunks from before the range get to the encoder
    // too and finish_audio_track has to deal with their times.
    auto chunks = read_spilled_audio_window(store, T0 - kSecond, T0 + 2 * kSecond);
    ASSERT_TRUE(mix_and_encode_chunks(chunks, **encoder));
    auto packets = finish_audio_track(std::move(*encoder), T0);
    ASSERT_TRUE(packets);
    ASSERT_GT(packets->size(), c.at_zero);
    for (std::size_t k = 0; k < c.at_zero; ++k) {
      EXPECT_EQ((*packets)[k].start_time, 0) << k;
    }
    EXPECT_EQ((*packets)[c.at_zero].start_time, c.first_later);
  }
  // A finished encoder that made no packet gives no track.
  auto empty = AacEncoder::create();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(finish_audio_track(std::move(*empty), T0));
}

std::vector<std::int16_t> read_samples(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> out(bytes.size() / 2);
  // Copies raw bytes, which gives the right values on a little-endian host, as the file is s16le;
  // an odd last byte is dropped.
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

/// The first frame from `from` on whose left sample reaches `level`.
std::optional<std::size_t> first_loud_frame(const std::vector<std::int16_t>& stereo,
                                            std::size_t from, int level) {
  for (std::size_t f = from; 2 * f < stereo.size(); ++f) {
    if (std::abs(stereo[2 * f]) >= level) {
      return f;
    }
  }
  return std::nullopt;
}

// Covers both channels over frames [from, to) and stops at the end of the data. A range past the
// end gives 0, so upper-limit checks mean something only once the length is known, which decode
// checks.
int peak(const std::vector<std::int16_t>& stereo, std::size_t from, std::size_t to) {
  int out = 0;
  for (std::size_t i = 2 * from; i < 2 * to && i < stereo.size(); ++i) {
    out = std::max(out, std::abs(static_cast<int>(stereo[i])));
  }
  return out;
}

// A source that stops delivering for 2 s, beside one that keeps going: its
// own track is silent over the hole and comes back on time, and every track
// covers the whole clip once muxed.
TEST_F(SaveAudio, AHoleInOneSourceStaysInPlaceThroughTheClipFile) {
  constexpr std::int64_t kClip = 6 * kSecond;
  AudioChunkStore store(60, 4);
  push_tone(store, {"app:game", "Game", 440, 8000, T0, T0 + 2 * kSecond});
  // The second source only begins a second into the clip.
  push_tone(store, {"app:voice", "Voice", 1000, 8000, T0 + kSecond, T0 + kClip});
  push_tone(store, {"app:game", "Game", 440, 8000, T0 + 4 * kSecond, T0 + kClip});

  fs::path video = home_.root() / "video.h264";
  // 180 frames at 30 per second are 6 s. Without B-frames the stream order is the display order,
  // so one rising timestamp per frame describes it.
  auto made = run_save_probe(
      "ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=30 -frames:v 180 "
      "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -bf 0 -g 60 -f h264 -y " +
      video.string());
  ASSERT_EQ(made, "");
  std::ifstream in(video, std::ios::binary);
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(
      (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  RingSegment segment;
  segment.path = "memory-segment";
  segment.memory = bytes;
  for (std::int64_t i = 0; i < 180; ++i) {
    // Multiplying first keeps the rounding below one tick per frame, without adding up: frame 1 is
    // at 333,333 and frame 30 at exactly one second.
    segment.frame_timestamps.push_back(T0 + i * kSecond / 30);
  }
  segment.codec.container_label = std::string(kH264ElementaryStream);
  segment.fps = 30;
  segment.width = 160;
  segment.height = 120;
  segment.finalized = true;
  ClipSelection selection = window(T0, T0 + kClip);
  selection.segments.push_back(segment);
  selection.clip_start = T0;
  selection.output_seconds = 6;

  auto audio = mix_clip_audio(store, selection);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->labels, (std::vector<std::string>{"Game", "Voice"}));
  selection.mixed_audio = std::move(audio->mixed);
  selection.audio_tracks = std::move(audio->tracks);
  fs::path clip = home_.root() / "clip.mp4";
  auto written = muxer::mux_elementary_segments(selection, clip);
  ASSERT_TRUE(written) << written.error().display();

  auto durations = run_save_probe(
      "ffprobe -v error -select_streams a -show_entries stream=duration "
      "-of csv=p=0 " +
      clip.string());
  std::istringstream lines(durations);
  int tracks = 0;
  for (std::string line; std::getline(lines, line);) {
    ++tracks;
    // AAC frames last 21.3 ms, so the tolerance allows for about one of them.
    EXPECT_NEAR(std::stod(line), 6.0, 0.025) << durations;
  }
  EXPECT_EQ(tracks, 3) << durations;

  // Track 0 is the mix, 1 is Game and 2 is Voice, in the order of the muxed streams.
  auto decode = [&](int track) {
    fs::path pcm = home_.root() / ("track" + std::to_string(track) + ".pcm");
    EXPECT_EQ(run_save_probe("ffmpeg -v error -i " + clip.string() +
                             " -map 0:a:" + std::to_string(track) + " -f s16le -y " + pcm.string()),
              "");
    auto samples = read_samples(pcm);
    EXPECT_NEAR(static_cast<double>(samples.size()) / 2 / 48'000, 6.0, 0.025) << track;
    return samples;
  };
  constexpr std::size_t kSlack = 2'048;  // encoder delay and transform overlap
  auto samples = decode(1);
  constexpr std::size_t kHoleStart = 2 * 48'000;
  constexpr std::size_t kHoleEnd = 4 * 48'000;
  // Shows the tone is really there before the hole; otherwise the silence check below would prove
  // little.
  EXPECT_GT(peak(samples, 48'000, kHoleStart), 6'000);
  // The transform overlap reaches into the hole at both ends.
  EXPECT_LE(peak(samples, kHoleStart + kSlack, kHoleEnd - kSlack), 32);
  // The search starts past the hole's leading slack, so the tail of the first part cannot be taken
  // for the return. 4,000 is half the tone's amplitude.
  auto back = first_loud_frame(samples, kHoleStart + kSlack, 4'000);
  ASSERT_TRUE(back);
  EXPECT_GE(*back, kHoleEnd);
  EXPECT_LE(*back, kHoleEnd + kSlack);
  // The late source keeps its place: silent first, then on time. With the
  // priming hidden the onset is where it was recorded, and the transform
  // overlap reaches up to a frame before it.
  auto voice = decode(2);
  EXPECT_LE(peak(voice, 0, 48'000 - kSlack), 32);
  auto begins = first_loud_frame(voice, 0, 4'000);
  ASSERT_TRUE(begins);
  EXPECT_GE(*begins, 48'000u);
  EXPECT_LE(*begins, 48'000 + kSlack);
  EXPECT_GT(peak(samples, kHoleEnd + kSlack, 5 * 48'000), 6'000);
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
