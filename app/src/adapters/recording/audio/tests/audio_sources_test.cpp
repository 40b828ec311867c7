/*
 * Checks how an audio configuration and an optional caller process id become a list of sources,
 * and how those sources then run as threads on a simulated WASAPI. resolve_audio_sources only
 * builds the list; start_audio_sources also starts the threads and returns a store, a null store
 * when there is nothing to record, or an error text. Process names are matched against the
 * machine's real process list, so the tests start real processes under names of their own. Running
 * threads end through a shared stop flag, which has to be set before a test's clock is moved on.
 */
#include "app/src/adapters/recording/audio/audio_sources.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cctype>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/sim/sim.h"
#include "platform/sim/threads.h"
#include "platform/toolhelp/toolhelp.h"
#include "platform/wasapi/sim.h"

// Handed to posix_spawn below so that the started processes inherit this program's environment.
extern char** environ;

namespace torvex::adapters::recording::audio {
namespace {

namespace fs = std::filesystem;
namespace wsim = platform::sim::wasapi;
using records::AudioCaptureMode;
using namespace std::chrono_literals;

// The link leads to the running binary, so this name is certain to be in the process list while
// the test runs.
std::string own_exe_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

// Linux keeps only 15 characters of a thread name. The 13-character prefix still fits, but what
// follows is cut to two, so this can tell that audio threads exist but not which ones. A thread
// that ends while the list is read gives an empty name and is passed over.
std::vector<std::string> audio_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("torvex-audio-")) names.push_back(name);
  }
  return names;
}

std::string base_upper(std::string text) {
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (auto& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return text;
}

// Leaves everything except the mode at its default. The tables lean on those defaults: where no
// volume is set, they expect 100.
records::AudioRecordingConfig config(AudioCaptureMode mode) {
  records::AudioRecordingConfig c;
  c.mode = mode;
  return c;
}

/// Real processes named `name`: a copy of /bin/sleep, or with `with_child` a
/// copy of /bin/sh running such a copy as its child.
class NamedProcesses {
 public:
  NamedProcesses(const std::string& name, bool with_child) {
    dir_ = fs::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "child");
    fs::copy_file(with_child ? "/bin/sh" : "/bin/sleep", dir_ / name,
                  fs::copy_options::overwrite_existing);
    fs::copy_file("/bin/sleep", dir_ / "child" / name, fs::copy_options::overwrite_existing);
    const std::string parent = (dir_ / name).string();
    // The trailing `true` keeps the shell alive as a parent. With a single command, a shell may
    // replace itself with it, and there would be no child to find. The 60 seconds limit how long a
    // process can linger if it is never killed.
    const std::string script = "'" + (dir_ / "child" / name).string() + "' 60; true";
    // With a child the arguments are -c and the script; without one, just 60 for sleep, and the
    // null in third place ends the list early.
    const char* argv[] = {parent.c_str(), with_child ? "-c" : "60",
                          with_child ? script.c_str() : nullptr, nullptr};
    // After a failed start the id stays -1, which the tests catch by asking for a positive one and
    // which keeps the destructor from signalling it.
    if (::posix_spawn(&parent_, parent.c_str(), nullptr, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
      parent_ = -1;
      return;
    }
    if (!with_child) return;
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // The shell needs a moment to fork, so the kernel's list of its children is read again until
    // an id appears or ten seconds pass. An empty list leaves child_ at zero or below. The child
    // shows up here from the fork on, and both files carry the same name.
    while (child_ <= 0 && std::chrono::steady_clock::now() < limit) {
      std::ifstream children(fs::path("/proc") / std::to_string(parent_) / "task" /
                             std::to_string(parent_) / "children");
      children >> child_;
      std::this_thread::yield();
    }
  }
  ~NamedProcesses() {
    // The child goes first, since killing only the shell would leave its sleep running as an
    // orphan. The checks for a positive id matter: kill with -1 would signal every process this
    // user may signal.
    if (child_ > 0) ::kill(child_, SIGKILL);
    if (parent_ > 0) {
      ::kill(parent_, SIGKILL);
      ::waitpid(parent_, nullptr, 0);
    }
    std::error_code ec;
    // The error_code form does not throw for a file system error, which a destructor must not let
    // out.
    fs::remove_all(dir_, ec);
  }
  pid_t parent() const { return parent_; }
  pid_t child() const { return child_; }

 private:
  fs::path dir_;
  pid_t parent_ = -1;
  pid_t child_ = -1;
};

class AudioSources : public ::testing::Test {
 protected:
  // Hands the resets of the three simulators to an object that lives as long as the fixture, so
  // that an injected failure, such as a refused thread or process snapshot, stays within one test.
  platform::sim::ScopedReset reset_{wsim::reset, platform::sim::toolhelp::reset,
                                    platform::sim::threads::reset};
};

// Each row gives a configuration and a caller id, and the exact list of sources expected, in
// order. A null warning means that the log is not checked for that row, not that it has to be
// empty.
TEST_F(AudioSources, SourceTable) {
  // A process of a name no other test run uses: parallel runs of this
  // program share its own name.
  const std::string me = "source-table-" + std::to_string(::getpid()) + ".exe";
  NamedProcesses app(me, false);
  ASSERT_GT(app.parent(), 0);
  const auto self = static_cast<std::uint32_t>(app.parent());
  struct Case {
    const char* name;
    records::AudioRecordingConfig config;
    std::optional<std::uint32_t> caller;
    std::vector<AudioSourceSpec> sources;
    const char* warning;
  };
  // Takes the configuration by value and returns the edited copy, so each row can be written as a
  // default with a few changes.
  auto with = [](records::AudioRecordingConfig c, auto&& edit) {
    edit(c);
    return c;
  };
  // A configured process id beats the caller's: 77 is used although the caller is 5. An app name
  // is trimmed before matching, and when it leads to the target process itself, the target is not
  // captured a second time. A blank app label is replaced by the name in lower case, even though
  // the entry spells it in capitals.
  const Case cases[] = {
      {"off", config(AudioCaptureMode::Off), self, {}, nullptr},
      {"system",
       with(config(AudioCaptureMode::System), [](auto& c) { c.system_volume_percent = 50; }),
       std::nullopt,
       {SystemSource{50}},
       nullptr},
      {"target without pid",
       config(AudioCaptureMode::TargetProcess),
       std::nullopt,
       {SystemSource{100}},
       "target audio mode requested without a source PID; falling back to system loopback"},
      {"target tree, configured pid wins",
       with(config(AudioCaptureMode::TargetProcessTree), [](auto& c) { c.target_process_id = 77; }),
       5u,
       {ProcessSource{"target", "target", 77, 100, true}},
       nullptr},
      {"plus apps without pid ignores the apps",
       with(config(AudioCaptureMode::TargetProcessTreePlusApps),
            [&](auto& c) { c.include_process_names = {me}; }),
       std::nullopt,
       {SystemSource{100}},
       "game + voice chat audio mode has no source PID (monitor capture?); falling back to full "
       "desktop mix"},
      {"plus apps: the game listed as an app is captured once",
       with(config(AudioCaptureMode::TargetProcessTreePlusApps),
            [&](auto& c) { c.include_process_names = {"  " + me + " "}; }),
       self,
       {ProcessSource{"target", "target", self, 100, true}},
       nullptr},
      {"custom without pid, nothing running, exclusions",
       with(config(AudioCaptureMode::Custom),
            [](auto& c) {
              // An app that was asked for but is not running gives an empty list. The desktop mix
              // steps in only in the next row, where nothing was asked for at all.
              c.include_process_names = {"not-running.exe"};
              c.exclude_process_names = {"x.exe"};
            }),
       std::nullopt,
       {},
       "multi-process exclusion is not expressible by Windows process loopback; ignoring exclude "
       "list for this recording"},
      {"custom without anything",
       config(AudioCaptureMode::Custom),
       std::nullopt,
       {SystemSource{100}},
       nullptr},
      {"custom root only is widened to the tree",
       with(config(AudioCaptureMode::Custom),
            [](auto& c) { c.include_target_process_tree = false; }),
       9u,
       {ProcessSource{"target", "custom-target", 9, 100, true}},
       "Windows process loopback cannot capture only the root process without children; using "
       "target tree capture instead"},
      {"app_mix all disabled wins over include names",
       with(config(AudioCaptureMode::Custom),
            [&](auto& c) {
              // This process is running and would be captured if the list of names were used. A
              // filled app_mix takes its place even when, as here, one entry is disabled and the
              // other has volume 0, so only the target is left.
              c.include_process_names = {me};
              c.app_mix = {{me, "Me", false, 100}, {me, "Me", true, 0}};
            }),
       9u,
       {ProcessSource{"target", "custom-target", 9, 100, true}},
       nullptr},
      {"app_mix entry with a blank label takes the executable name",
       with(config(AudioCaptureMode::Custom),
            [&](auto& c) { c.app_mix = {{base_upper(me), " ", true, 50}}; }),
       std::nullopt,
       {ProcessSource{"app:" + me, me, self, 50, true}},
       nullptr},
      {"microphone alone, gains saturate",
       with(config(AudioCaptureMode::Off),
            [](auto& c) {
              c.microphone.enabled = true;
              c.microphone.volume_percent = 0;
              // Volume 0 counts as -9600 centibels, which the next row shows. Added to -30000 that
              // makes -39600, beyond 16 bits, so the result stops at -32768. The microphone is
              // captured although the mode is Off.
              c.microphone.gain_centibels = -30000;
              c.microphone.device_id = "{id}";
            }),
       std::nullopt,
       {MicrophoneSource{std::string("{id}"), true, -45, -32768, true}},
       nullptr},
      {"microphone gain plus volume",
       with(config(AudioCaptureMode::Off),
            [](auto& c) {
              c.microphone.enabled = true;
              c.microphone.volume_percent = 0;
              // 250 from the gain and -9600 from volume 0 add up to the expected -9350.
              c.microphone.gain_centibels = 250;
              c.microphone.noise_gate_enabled = false;
            }),
       std::nullopt,
       {MicrophoneSource{std::nullopt, false, -45, -9350, true}},
       nullptr},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so the count of one below refers to this call alone.
    log::Capture logs;
    EXPECT_EQ(resolve_audio_sources(c.config, c.caller), c.sources) << c.name;
    if (c.warning) {
      EXPECT_EQ(logs.find(c.warning).size(), 1u) << c.name;
    }
  }
}

TEST_F(AudioSources, SnapshotFailuresOnlyShrinkTheList) {
  auto c = config(AudioCaptureMode::Custom);
  // This program is certainly running, so only the failed snapshot can explain why it is missing
  // from the result.
  c.include_process_names = {own_exe_name()};
  struct Case {
    platform::win32::Hresult code;
    const char* warning;
  };
  // The second case has code 0: the call reports no error but the snapshot is invalid, and the
  // warning has to say so instead of naming a failure.
  for (const auto& f :
       {Case{platform::win32::kEAccessDenied, "failed to enumerate audio include processes"},
        Case{0, "failed to enumerate audio include processes: invalid process snapshot"}}) {
    platform::sim::toolhelp::fail_snapshot(f.code);
    log::Capture logs;
    // With no process list at all, the result falls back to the desktop mix, unlike an app that
    // was looked up and not found, which gives an empty list.
    const std::vector<AudioSourceSpec> system{SystemSource{}};
    EXPECT_EQ(resolve_audio_sources(c, std::nullopt), system);
    EXPECT_EQ(logs.find(f.warning).size(), 1u) << f.warning;
  }
}

TEST_F(AudioSources, ParentAndChildOfOneNameGiveTheParentsSourceAndThread) {
  // Named for this run: the process list is the machine's, and another run
  // of this test at the same time must not be found in it.
  const std::string name = "chat" + std::to_string(::getpid()) + ".exe";
  // The configured name is in capitals to show two things: matching ignores case, and the label
  // keeps the spelling of the configuration while the key uses the lower-case name.
  std::string label = name;
  for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  NamedProcesses chat(name, true);
  ASSERT_GT(chat.child(), 0);
  auto c = config(AudioCaptureMode::Custom);
  c.include_process_names = {label};
  const auto parent = static_cast<std::uint32_t>(chat.parent());
  {
    log::Capture logs;
    const std::vector<AudioSourceSpec> one{ProcessSource{"app:" + name, label, parent, 100, true}};
    EXPECT_EQ(resolve_audio_sources(c, std::nullopt), one);
    // Capturing the parent's process tree already includes the child, so a second source would
    // record its sound twice. The log entry has to name the child's id, not the parent's.
    EXPECT_EQ(logs.field("skipping child app audio process because the parent process-tree "
                         "capture includes it",
                         "pid"),
              std::to_string(chat.child()));
  }

  // The thread's full name shows in its log lines.
  wsim::fail_at(wsim::Point::ProcessLoopbackActivate, platform::win32::kEAccessDenied);
  log::Capture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto store = start_audio_sources(c, std::nullopt, 30, false, {}, stop);
  ASSERT_TRUE(store && *store);
  ASSERT_TRUE(wsim::wait_no_live_clients(10s));
  const auto limit = std::chrono::steady_clock::now() + 10s;
  // The entry is written by the capture thread, so it is polled for up to ten seconds and not read
  // just once.
  while (logs.find("process WASAPI loopback stopped").empty() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::yield();
  }
  const auto stopped = logs.find("process WASAPI loopback stopped");
  ASSERT_EQ(stopped.size(), 1u);
  // The log has the name in full, where the kernel would cut it at 15 characters. For label
  // CHAT7.EXE and process 4321 it reads torvex-audio-CHAT7.EXE-4321.
  EXPECT_EQ(stopped[0].thread, "torvex-audio-" + label + "-" + std::to_string(parent));
  EXPECT_EQ(logs.field("process WASAPI loopback stopped", "pid"), std::to_string(parent));
  EXPECT_EQ(logs.field("process WASAPI loopback stopped", "label"), label);
  stop->store(true);
}

/// Render endpoints with the given ids for console and communications.
void render_world(const std::string& console, const std::string& communications) {
  wsim::World w;
  for (const auto& id : {console, communications}) {
    wsim::Endpoint e;
    e.id = id;
    e.flow = platform::wasapi::DataFlow::Render;
    e.source = wsim::Sine{100, 440};
    // One id for both roles gives a single endpoint. The comparison is exact, so "{ABC}" and
    // "{abc}" become two endpoints here, and it is left to the tested code to see them as one.
    if (w.endpoints.empty() || w.endpoints[0].id != id) w.endpoints.push_back(e);
  }
  w.defaults[{platform::wasapi::DataFlow::Render, platform::wasapi::Role::Console}] = console;
  w.defaults[{platform::wasapi::DataFlow::Render, platform::wasapi::Role::Communications}] =
      communications;
  wsim::set_world(w);
}

TEST_F(AudioSources, SystemRolesFromTheProbeAndStopWithinTwoHundredMs) {
  // The capture threads wait on this clock, which moves only when told to. Once the expected
  // number of waiters is reached, those threads have done their setup and stand still, so the
  // recorded calls can be read without a race.
  auto clock = std::make_shared<platform::clock::ManualClock>();
  platform::clock::set_default_clock(clock);
  struct Case {
    const char* name;
    std::string console;
    std::string communications;
    bool probe_fails;
    std::vector<std::string> initialized;
  };
  // In the last row "(failed)" is never compared with anything. It only brings the count to two,
  // because both roles are attempted and the message about capturing both is expected, while just
  // one client gets initialised.
  const Case cases[] = {
      {"ids differing in case", "{ABC}", "{abc}", false, {"{ABC}"}},
      {"two endpoints", "{one}", "{two}", false, {"{one}", "{two}"}},
      {"probe without communications id", "{one}", "{one}", true, {"{one}", "(failed)"}},
  };
  for (const auto& c : cases) {
    wsim::reset();
    render_world(c.console, c.communications);
    if (c.probe_fails) {
      wsim::fail_default_role(platform::wasapi::DataFlow::Render,
                              platform::wasapi::Role::Communications, platform::win32::kEFail);
    }
    log::Capture logs;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto store =
        start_audio_sources(config(AudioCaptureMode::System), std::nullopt, 30, false, {}, stop);
    ASSERT_TRUE(store && *store) << c.name;
    if (c.probe_fails) {
      // The probe's failure leaves the id absent, so both roles start; the
      // communications thread then fails on the same query.
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (logs.find("system WASAPI loopback stopped").empty() &&
             std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      // The communications thread has already stopped, so only the console thread is left to wait
      // on the clock.
      clock->wait_for_waiters(1);
    } else {
      clock->wait_for_waiters(c.initialized.size());
    }
    std::vector<std::string> initialized;
    for (const auto& call : wsim::initialize_calls()) initialized.push_back(call.target);
    // The two threads may initialise in either order, so the targets are sorted before comparing.
    std::sort(initialized.begin(), initialized.end());
    if (c.probe_fails) {
      EXPECT_EQ(initialized, std::vector<std::string>{"{one}"}) << c.name;
      EXPECT_EQ(logs.find("system WASAPI loopback stopped").size(), 1u) << c.name;
    } else {
      EXPECT_EQ(initialized, c.initialized) << c.name;
    }
    EXPECT_EQ(logs.find("capturing both default console and communications render endpoints for "
                        "game/chat audio")
                  .size(),
              c.initialized.size() == 2 ? 1u : 0u)
        << c.name;
    // The flag has to be set before the clock moves. A thread that woke first would find it clear
    // and go back to waiting on a clock that nobody advances again.
    stop->store(true);
    clock->advance(200ms);
    EXPECT_TRUE(wsim::wait_no_live_clients(10s)) << c.name;
  }
  // The default clock is global, so it is put back for the tests that follow.
  platform::clock::set_default_clock(nullptr);
}

// Gives a caller id and a spill directory as well, to show that neither starts anything while the
// mode is Off and the microphone is disabled.
TEST_F(AudioSources, OffWithoutMicrophoneStartsNothing) {
  log::Capture logs;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const auto dir = fs::path(::testing::TempDir()) / "no-audio-spill";
  auto store = start_audio_sources(config(AudioCaptureMode::Off), 5u, 30, true, dir, stop);
  ASSERT_TRUE(store);
  // A null store is a success and means that there is no audio to record; a failure would have
  // come back as an error instead.
  EXPECT_EQ(*store, nullptr);
  EXPECT_EQ(logs.find("recording audio disabled by backend audio config").size(), 1u);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(audio_thread_names().empty());
}

// The microphone is enabled so that more than one thread is wanted. The error has to name the
// thread that could not be created and include the reason.
TEST_F(AudioSources, AFailedThreadCreationStopsTheOthersAndReturnsItsText) {
  platform::sim::threads::fail_spawn(EAGAIN);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto c = config(AudioCaptureMode::System);
  c.microphone.enabled = true;
  auto store = start_audio_sources(c, std::nullopt, 30, false, {}, stop);
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().starts_with("failed to spawn thread torvex-audio-system-console"))
      << store.error();
  // start_audio_sources sets the caller's flag itself on failure, so threads it had already
  // started would end without further help from the caller.
  EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace torvex::adapters::recording::audio
