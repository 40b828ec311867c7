/*
 * Runs a table of small commands through dispatch_command and checks the reply that each request
 * gets. The fixture's call() builds a request, lets async tasks run on threads that it joins, and
 * returns the outcome once they are done, so tests using it need no waiting of their own. Some
 * bodies count their runs in body_runs, which shows whether a failed extraction kept them from
 * starting. Tests that hold a task back or race many callers use dispatch_command directly.
 */
#include "app/src/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/src/json/record.h"
#include "core/src/log/log.h"

namespace torvex::dispatch {
namespace {

struct Library {
  // These defaults are what list_clips returns, hence the expected text ["a","b"].
  std::vector<std::string> titles{"a", "b"};
};
// Needs no content: state is looked up by type, so a separate type is enough to test one state
// missing while another is present.
struct Auth {};

// A list-of-records argument, shaped like an application mix row.
struct MixRow {
  std::string process_name;
  bool enabled = true;
};

}  // namespace
}  // namespace torvex::dispatch

// The specialization must be declared in a namespace that encloses torvex::json, so the dispatch
// namespaces are closed before it and reopened after it.
template <>
struct torvex::json::RecordDesc<torvex::dispatch::MixRow> {
  static constexpr std::string_view name = "MixRow";
  // A row may leave out enabled but not process_name; the two save_mix cases check both sides.
  static constexpr auto fields =
      std::make_tuple(json::required("process_name", &torvex::dispatch::MixRow::process_name),
                      json::defaulted("enabled", &torvex::dispatch::MixRow::enabled));
};

namespace torvex::dispatch {
namespace {

using json::Value;

// Collects replies and counts them per request.
struct Replies {
  // Guards outcomes, since the sink may run on a spawner thread while the test thread is alive.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Outcome> outcomes;

  // The sink captures this object, so it must outlive each copy of the returned Reply that can
  // still answer.
  Reply make() {
    return Reply([this](Outcome o) {
      std::lock_guard lock(mutex);
      outcomes.push_back(std::move(o));
      cv.notify_all();
    });
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return outcomes.size() >= n; });
  }
};

// Tasks run on threads the fixture joins, like the runtime's worker pool.
struct ThreadSpawner {
  std::mutex mutex;
  std::vector<std::thread> threads;
  // The returned function refers to this spawner and must not be called after it is gone. The lock
  // lets several dispatching threads append at once.
  Spawn spawn() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(task));
    };
  }
  // Leaving the spawner's scope therefore means that each task it started has run to its end. No
  // thread may still be spawning at that point, as the loop walks the vector without the lock.
  ~ThreadSpawner() {
    for (auto& t : threads) t.join();
  }
};

// The bodies keep a reference to body_runs, so the counter has to outlive the table.
CommandTable make_table(std::atomic<int>& body_runs) {
  CommandTable t;
  t.add(command(
      "list_clips", Mode::Sync, [](Library& lib) { return lib.titles; },
      managed<Library>("state")));
  t.add(command(
      "update_clip_meta", Mode::Sync,
      [&body_runs](Library&, std::string id, std::optional<std::string> title,
                   std::optional<bool> starred, std::optional<std::vector<std::string>> tags) {
        ++body_runs;
        Value v = Value::object();
        v["id"] = id;
        // An empty optional is written as null, so a missing title and an explicit null give the
        // same reply text.
        v["title"] = title ? Value(*title) : Value();
        v["starred"] = starred ? Value(*starred) : Value();
        // Replies with the number of tags, not the tags: ["x","y"] gives 2, and an absent list
        // gives 0.
        v["tags"] = Value(static_cast<std::uint64_t>(tags ? tags->size() : 0));
        return v;
      },
      managed<Library>("state"), arg<std::string>("id"), optional_arg<std::string>("title"),
      optional_arg<bool>("starred"), optional_arg<std::vector<std::string>>("tags")));
  // A body that returns nothing is answered with the JSON text null.
  t.add(command("cancel_caption_job", Mode::Sync, [](std::string) {}, arg<std::string>("jobId")));
  t.add(command(
      "delete_clip", Mode::Async,
      [&body_runs](app::AppHandle&, Auth&, Library&,
                   std::string) -> std::expected<void, std::string> {
        ++body_runs;
        // The error side of the expected becomes the rejection text, just as a thrown exception's
        // text does for explode.
        return std::unexpected("clip not found");
      },
      app_handle(), managed<Auth>("auth"), managed<Library>("state"), arg<std::string>("id")));
  t.add(command(
      "trim_clip", Mode::Sync,
      [&body_runs](double, double) {
        ++body_runs;
        return true;
      },
      arg<double>("startSeconds"), arg<double>("endSeconds")));
  t.add(command(
      "save_mix", Mode::Sync, [](std::vector<MixRow> rows) { return rows.size(); },
      arg<std::vector<MixRow>>("audioAppMix")));
  t.add(command("explode", Mode::Sync, []() -> int { throw std::runtime_error("body threw"); }));
  t.add(command(
      "echo_async", Mode::Async, [](std::uint32_t n) { return n; }, arg<std::uint32_t>("n")));
  // Takes no keyed argument, so a bytes payload gets through to the body; the three bytes that
  // call() sends give 3.
  t.add(command(
      "raw_size", Mode::Sync,
      [](const Request& r) { return r.raw() ? r.raw()->size() : std::size_t{0}; },
      whole_request()));
  // The recording request: state, 28 optional keys, then the handle.
  t.add(command(
      "start_recording", Mode::Sync,
      [&body_runs](auto&&... extracted) {
        ++body_runs;
        // Counts the arguments that were passed, present or not: 1 state + 28 optionals + 1 handle
        // = 30. An absent optional still takes its place as an empty value.
        return sizeof...(extracted);
      },
      managed<Library>("state"), optional_arg<std::string>("sourceId"),
      optional_arg<std::uint32_t>("targetFps"), optional_arg<std::uint32_t>("bitrateMbps"),
      optional_arg<bool>("bitrateAuto"), optional_arg<std::uint32_t>("bufferSeconds"),
      optional_arg<std::uint32_t>("width"), optional_arg<std::uint32_t>("height"),
      optional_arg<std::string>("encoder"), optional_arg<std::string>("codec"),
      optional_arg<std::uint32_t>("segmentSeconds"), optional_arg<std::string>("storageMode"),
      optional_arg<std::string>("audioMode"), optional_arg<std::uint32_t>("audioTargetProcessId"),
      optional_arg<bool>("audioIncludeTargetProcessTree"),
      optional_arg<std::vector<std::string>>("audioIncludeProcessNames"),
      optional_arg<std::vector<MixRow>>("audioAppMix"),
      optional_arg<std::vector<std::string>>("audioExcludeProcessNames"),
      optional_arg<std::uint16_t>("audioSystemVolumePercent"),
      optional_arg<std::uint16_t>("audioTargetVolumePercent"),
      optional_arg<bool>("microphoneEnabled"), optional_arg<std::string>("microphoneDeviceId"),
      optional_arg<std::uint16_t>("microphoneVolumePercent"),
      optional_arg<std::int16_t>("microphoneGainCentibels"),
      optional_arg<bool>("microphoneNoiseSuppressionEnabled"),
      optional_arg<bool>("microphoneNoiseGateEnabled"),
      optional_arg<std::int16_t>("microphoneNoiseGateThresholdDbfs"),
      optional_arg<std::string>("microphonePushToTalkHotkey"),
      optional_arg<std::string>("audioTrackLayout"), app_handle()));
  return t;
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : handle(states), table(make_table(body_runs)) {
    states.manage(std::make_shared<Library>());
    states.manage(std::make_shared<Auth>());
    // Points at the fixture's own members, so the context is valid only as long as the fixture.
    context = Context{&handle, &states};
  }

  // Dispatches a JSON payload given as text (or a raw body) and returns the
  // one reply; fails the test when there is not exactly one.
  Outcome call(std::string_view name, std::string_view args = "{}", bool raw = false,
               const platform::shell::ManagedState* with_states = nullptr) {
    // Declared before the spawner, so the sink's target is still there when the last task answers.
    Replies replies;
    Request req{std::string(name), Value(), {}, replies.make()};
    if (raw) {
      req.payload = RawBody{1, 2, 3};
    } else {
      // The parse result is dereferenced unchecked, so args must be valid JSON text.
      req.payload = *json::parse(args);
    }
    Context ctx = context;
    // Swaps only the state table; the application handle stays the fixture's.
    if (with_states) ctx.states = with_states;
    {
      // The inner scope joins the task threads before the outcomes are read, so the reads below
      // need no lock and an async command looks like a sync one to the caller.
      ThreadSpawner spawner;
      bool found = dispatch_command(table, ctx, spawner.spawn(), std::move(req));
      // For an unknown name the outcome is built here from not_found_text, not taken from the
      // reply channel.
      if (!found) return {false, not_found_text(name)};
    }
    EXPECT_EQ(replies.outcomes.size(), 1u) << name;
    return replies.outcomes.empty() ? Outcome{} : replies.outcomes.front();
  }

  // Order matters: members are constructed from top to bottom, handle takes states, and table
  // captures body_runs. Destruction runs the other way, so the table goes before the counter it
  // refers to.
  platform::shell::ManagedState states;
  app::AppHandle handle;
  std::atomic<int> body_runs{0};
  CommandTable table;
  Context context;
};

TEST_F(DispatcherTest, NameMatchingIsExactAndNamesTheRequestedText) {
  const std::string thirty(30, 'a');
  // Near misses of list_clips: one letter short, a bare prefix, a trailing space, another case and
  // one letter too many.
  for (std::string_view name : {"list_clip", "list", "list_clips ", "LIST_CLIPS", "list_clipsx"}) {
    auto out = call(name);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.body, "Command " + std::string(name) + " not found");
  }
  // A name longer than the table accepts is still quoted in full.
  EXPECT_EQ(call(thirty).body, "Command " + thirty + " not found");
  EXPECT_TRUE(call("list_clips").ok);
}

TEST_F(DispatcherTest, TableRefusesNamesOutsideTheLengthRangeAndDuplicates) {
  CommandTable t;
  auto noop = [] {};
  // Four characters are refused, while the five of abcde below are accepted.
  EXPECT_FALSE(t.add(command("abcd", Mode::Sync, noop)));
  // The literal has 31 characters and is cut to 30, which is still refused.
  EXPECT_FALSE(t.add(command(std::string_view("a123456789012345678901234567890").substr(0, 30),
                             Mode::Sync, noop)));
  EXPECT_TRUE(t.add(command("abcde", Mode::Sync, noop)));
  // The second add reports false, and the name can still be found afterwards.
  EXPECT_FALSE(t.add(command("abcde", Mode::Sync, noop)));
  EXPECT_NE(t.find("abcde"), nullptr);
}

TEST_F(DispatcherTest, ExtractionTexts) {
  // When raw is set, call() sends its fixed three bytes and ignores args.
  struct Case {
    std::string_view name;
    std::string_view args;
    bool raw;
    bool ok;
    std::string_view body;
  };
  // Number cases separate kind from range. For u32, 2.5 is an invalid type but -1 an invalid
  // value; 70000 exceeds the u16 maximum of 65535 and 40000 the i16 maximum of 32767. A double
  // takes the integers 1 and -1, so the second trim_clip case fails only at endSeconds. The raw
  // list_clips case succeeds because state extraction never looks at the payload.
  const Case cases[] = {
      {"update_clip_meta", R"({"id":"c1","title":null})", false, true,
       R"({"id":"c1","starred":null,"tags":0,"title":null})"},
      {"update_clip_meta", R"({"id":"c1"})", false, true,
       R"({"id":"c1","starred":null,"tags":0,"title":null})"},
      {"update_clip_meta", R"({"id":"c1","title":"t","tags":["x","y"]})", false, true,
       R"({"id":"c1","starred":null,"tags":2,"title":"t"})"},
      {"update_clip_meta", R"({"id":"c1","title":5})", false, false,
       "invalid args `title` for command `update_clip_meta`: invalid type: integer `5`, expected "
       "a string"},
      {"update_clip_meta", R"({"title":5})", false, false,
       "invalid args `id` for command `update_clip_meta`: command update_clip_meta missing "
       "required key id"},
      // Two bad arguments: only the first in declared order is reported.
      {"update_clip_meta", R"({"id":"c","starred":"yes","tags":7})", false, false,
       "invalid args `starred` for command `update_clip_meta`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"cancel_caption_job", "{}", false, false,
       "invalid args `jobId` for command `cancel_caption_job`: command cancel_caption_job missing "
       "required key jobId"},
      {"cancel_caption_job", "", true, false,
       "invalid args `jobId` for command `cancel_caption_job`: command cancel_caption_job expected "
       "a value for key jobId but the IPC call used a bytes payload"},
      // A payload that is not an object has no members.
      {"cancel_caption_job", "[1]", false, false,
       "invalid args `jobId` for command `cancel_caption_job`: command cancel_caption_job missing "
       "required key jobId"},
      {"cancel_caption_job", R"({"jobId":"j"})", false, true, "null"},
      {"list_clips", "", true, true, R"(["a","b"])"},
      {"raw_size", "", true, true, "3"},
      {"trim_clip", R"({"startSeconds":1,"endSeconds":2.5})", false, true, "true"},
      {"trim_clip", R"({"startSeconds":-1,"endSeconds":"x"})", false, false,
       "invalid args `endSeconds` for command `trim_clip`: invalid type: string \"x\", expected "
       "f64"},
      {"save_mix", R"({"audioAppMix":[{"process_name":"a.exe"},{"process_name":"b"}]})", false,
       true, "2"},
      {"save_mix", R"({"audioAppMix":[{"enabled":true}]})", false, false,
       "invalid args `audioAppMix` for command `save_mix`: missing field `process_name`"},
      {"explode", "{}", false, false, "body threw"},
      {"start_recording", "{}", false, true, "30"},
      {"start_recording", R"({"microphoneGainCentibels":-40,"targetFps":60})", false, true, "30"},
      {"start_recording", R"({"targetFps":-1})", false, false,
       "invalid args `targetFps` for command `start_recording`: invalid value: integer `-1`, "
       "expected u32"},
      {"start_recording", R"({"targetFps":2.5})", false, false,
       "invalid args `targetFps` for command `start_recording`: invalid type: floating point "
       "`2.5`, expected u32"},
      {"start_recording", R"({"audioSystemVolumePercent":70000})", false, false,
       "invalid args `audioSystemVolumePercent` for command `start_recording`: invalid value: "
       "integer `70000`, expected u16"},
      {"start_recording", R"({"microphoneGainCentibels":40000})", false, false,
       "invalid args `microphoneGainCentibels` for command `start_recording`: invalid value: "
       "integer `40000`, expected i16"},
  };
  for (const auto& c : cases) {
    // Names the failing row, since the expectations below are shared by all of them.
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.args));
    auto out = call(c.name, c.args.empty() ? "{}" : c.args, c.raw);
    EXPECT_EQ(out.ok, c.ok);
    EXPECT_EQ(out.body, c.body);
  }
}

// Covers a wrong type, a value out of range and a missing second argument, each on a command whose
// body would raise the counter.
TEST_F(DispatcherTest, FailedExtractionNeverRunsTheBody) {
  call("update_clip_meta", R"({"id":"c","title":5})");
  call("start_recording", R"({"targetFps":-1})");
  call("trim_clip", R"({"startSeconds":1})");
  EXPECT_EQ(body_runs.load(), 0);
}

TEST_F(DispatcherTest, MissingStateNamesKeyAndCommand) {
  // delete_clip declares handle, auth, state and id in that order. With only Library managed, auth
  // is the first to fail and the one reported.
  platform::shell::ManagedState only_library;
  only_library.manage(std::make_shared<Library>());
  auto out = call("delete_clip", R"({"id":"c"})", false, &only_library);
  EXPECT_EQ(out.body,
            "state not managed for field `auth` on command `delete_clip`. You must call "
            "`.manage()` before using this command");
  platform::shell::ManagedState empty;
  // State comes before the keyed argument, so it is reported even without `id`.
  EXPECT_EQ(call("list_clips", "{}", false, &empty).body,
            "state not managed for field `state` on command `list_clips`. You must call "
            "`.manage()` before using this command");
}

TEST_F(DispatcherTest, AsyncExtractionFailureArrivesAfterDispatchReturned) {
  Replies replies;
  std::vector<std::function<void()>> queued;
  // Keeps the task instead of running it, so the test chooses the moment when the async work
  // happens.
  Spawn hold = [&](std::function<void()> task) { queued.push_back(std::move(task)); };
  Request req{"delete_clip", *json::parse("{}"), {}, replies.make()};
  // True means only that the command was found; the missing id shows up later, in the reply.
  ASSERT_TRUE(dispatch_command(table, context, hold, std::move(req)));
  EXPECT_TRUE(replies.outcomes.empty());
  ASSERT_EQ(queued.size(), 1u);
  // Runs the task on this thread, so its reply can be read right after without a lock.
  queued.front()();
  ASSERT_EQ(replies.outcomes.size(), 1u);
  EXPECT_EQ(replies.outcomes[0].body,
            "invalid args `id` for command `delete_clip`: command delete_clip missing required "
            "key id");
  // With the id present the body runs, and its own error arrives by the same route.
  EXPECT_EQ(call("delete_clip", R"({"id":"c"})").body, "clip not found");
}

TEST_F(DispatcherTest, ConcurrentAsyncCallsEachGetOneReply) {
  constexpr int kCalls = 200;
  std::mutex mutex;
  // One slot per request, written under the mutex because the sinks run on many threads.
  std::vector<int> per_request(kCalls, 0);
  std::vector<std::string> bodies(kCalls);
  std::atomic<int> total{0};
  {
    ThreadSpawner spawner;
    auto spawn = spawner.spawn();
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        // The four callers split the indexes by stride: caller 1 takes 1, 5, 9 and so on up to
        // 197, giving 50 each and 200 in all.
        for (int i = t; i < kCalls; i += 4) {
          // The index is captured by copy because the loop variable moves on before the reply
          // arrives; the shared counters are captured by reference.
          Reply reply([&, i](Outcome o) {
            std::lock_guard lock(mutex);
            ++per_request[i];
            bodies[i] = o.body;
            ++total;
          });
          Value args = Value::object();
          args["n"] = Value(i);
          Request req{"echo_async", std::move(args), {}, reply};
          EXPECT_TRUE(dispatch_command(table, context, spawn, std::move(req)));
        }
      });
    }
    for (auto& c : callers) c.join();
  }
  EXPECT_EQ(total.load(), kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // The total alone could hide one lost reply behind a doubled one, so each request is counted
    // separately.
    EXPECT_EQ(per_request[i], 1) << i;
    // Each request sent its own index, so an equal body shows that replies were not swapped
    // between requests.
    EXPECT_EQ(bodies[i], std::to_string(i));
  }
}

TEST_F(DispatcherTest, ReplySlotDeliversOnlyTheFirstAnswer) {
  Replies replies;
  Reply reply = replies.make();
  Reply copy = reply;
  EXPECT_TRUE(reply.resolve("1"));
  // The rejection goes through the other copy, which shows that the used flag belongs to the
  // shared slot and not to one Reply object.
  EXPECT_FALSE(copy.reject("late"));
  EXPECT_TRUE(copy.answered());
  ASSERT_EQ(replies.outcomes.size(), 1u);
  EXPECT_TRUE(replies.outcomes[0].ok);
}

TEST_F(DispatcherTest, LogsCarryNameModeAndOutcomeButNoArguments) {
  // Has to exist before the call whose log events it collects.
  log::Capture cap;
  call("update_clip_meta", R"({"id":"secret-id","title":"private title"})");
  EXPECT_EQ(cap.field("command finished", "command"), "update_clip_meta");
  EXPECT_EQ(cap.field("command finished", "mode"), "sync");
  EXPECT_EQ(cap.field("command finished", "outcome"), "ok");
  // Searches the fields of all captured events, not just the finishing one, so an argument value
  // logged at an earlier step would fail the test too.
  for (const auto& e : cap.events()) {
    for (const auto& f : e.fields) {
      EXPECT_EQ(f.value.find("secret-id"), std::string::npos);
      EXPECT_EQ(f.value.find("private title"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace torvex::dispatch
