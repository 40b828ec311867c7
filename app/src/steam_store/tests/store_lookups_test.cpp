/*
 * Runs store lookups end to end: a batch scheduled by a test runs on one real thread, sends its
 * requests to a local fake server and paces itself on a manual clock that the test advances. The
 * fixture installs the clock, host and cache file before each test and takes them down once the
 * batch has ended. Outcomes are read from the cached facts, the file's text, the requests the
 * server saw and the count of update events. The plain tests at the end call body parsing, file
 * loading and the category rule directly, with no server or worker.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/src/app/app_handle.h"
#include "app/src/events/frontend_events.h"
#include "app/src/steam_store/store_cache.h"
#include "core/src/log/log.h"
#include "platform/clock/clock.h"
#include "platform/shell/managed_state.h"
#include "tests/fakes/common/fake_server.h"
#include "tests/support/temp_home.h"

namespace torvex::steam_store {
namespace {

using namespace std::chrono_literals;
using records::StoreFacts;

/// One worker thread, as the runtime's pool would run the batch.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so the change cannot fall between the worker's check of the condition
      // and its going to sleep, where the notify would be missed.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      // An empty queue after the wait means stop was asked for. Tasks still queued at that point
      // are run first, so destroying the worker drains it.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so it can post further tasks itself, and other threads can post,
      // without waiting for it to end.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Declared last: the thread starts in the constructor and uses the mutex, condition, queue and
  // flag at once, so they must be built before it.
  std::thread thread_;
};

// Gives the file's bytes unchanged for exact comparison; a file that cannot be opened reads as
// empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An https address on a subdomain of the CDN domain, which the image rule keeps.
std::string cdn_image(std::string_view name) {
  return "https://shared." + std::string(kStoreCdnDomain) + "/" + std::string(name);
}

class StoreLookups : public ::testing::Test {
 protected:
  // One server serves the whole suite because its address is taken only once; a new server for
  // each test would never be asked. Tests are kept apart by resetting it in SetUp.
  static void SetUpTestSuite() {
    server_ = new fakes::FakeServer();
    // Read once by the module: every test of this program asks this server.
    ::setenv("TORVEX_STEAM_STORE_ORIGIN", server_->url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    log::set_stderr_output(false);
    server_->reset();
    platform::clock::set_default_clock(clock_);
    // The back-off and the running flag belong to the module, not the fixture. A back-off left by
    // the rate-limit test would otherwise keep the next test's batch from starting.
    reset_store_lookups_for_tests();
    // Both spawners feed the same worker, so tasks run one at a time in the order they were
    // posted.
    app_.set_spawners([this](app::AppHandle::Task t) { worker_->post(std::move(t)); },
                      [this](app::AppHandle::Task t) { worker_->post(std::move(t)); });
    app_.set_events(&events_);
    set_store_lookup_host(&app_);
    load_steam_store_cache(file_);
  }
  void TearDown() override {
    // The order matters: the batch ends while its host, clock and worker still exist, closing the
    // host then joins the client and timer threads, the worker is joined next, and only then is
    // the default clock taken away.
    EXPECT_TRUE(wait_done());
    set_store_lookup_host(nullptr);
    worker_.reset();
    platform::clock::set_default_clock(nullptr);
    log::set_stderr_output(true);
  }

  // Whole seconds of the manual clock, the unit of `checked_at`, so expected stamps can be
  // computed exactly.
  std::uint64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_->now_system().time_since_epoch())
        .count();
  }
  void write_cache(const std::string& text) {
    std::filesystem::create_directories(file_.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the load below reads the
    // complete text.
    std::ofstream(file_, std::ios::binary) << text;
    load_steam_store_cache(file_);
  }
  /// Answers every store request with `body_for(appid)`.
  void answer_with(std::function<fakes::Answer(const std::string& id)> answer) {
    server_->set_handler([answer, this](const fakes::FakeRequest& request) {
      {
        std::lock_guard lock(times_mutex_);
        // Stamped with the manual clock, so gaps between requests measure the pacing and not the
        // speed of the machine.
        request_times_.push_back(clock_->now_steady());
      }
      const auto at = request.query.find("appids=");
      const auto end = request.query.find('&', at);
      // The 7 is the length of "appids=". For "appids=10&filters=basic", `at` is 0 and `end` is 9,
      // so two characters from offset 7 give "10".
      return std::optional(answer(request.query.substr(at + 7, end - at - 7)));
    });
  }
  /// Lets the batch run: each paced wait is passed as soon as it begins.
  void run_batch(std::size_t requests) {
    // A batch of n requests has n - 1 waits between them, so 25 requests take 24 advances, 9.6 s
    // of manual time. The clock moves only once the batch is waiting on it, so that each advance
    // ends a wait. A failed assertion leaves this helper only, and the calling test goes on.
    for (std::size_t i = 1; i < requests; ++i) {
      ASSERT_TRUE(server_->wait_requests(i, 10s));
      clock_->wait_for_waiters(1);
      clock_->advance(400ms);
    }
    ASSERT_TRUE(server_->wait_requests(requests, 10s));
  }
  /// Waits until the running batch has written its file and sent its event.
  bool wait_done(std::size_t events = 0) {
    for (int i = 0; i < 10000; ++i) {
      // The flag clears once the file is written, and the event may still be on its way, so tests
      // that expect one pass a count. With the default 0 only the flag is waited for. The limit is
      // real time, at least 10 s.
      if (!store_lookup_in_flight() && updated_events() >= events) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::size_t updated_events() {
    std::lock_guard lock(events_mutex_);
    return updated_;
  }

  static inline fakes::FakeServer* server_ = nullptr;
  test_support::ScopedTempHome home_{"torvex-store", false};
  std::filesystem::path file_ = home_.root() / "data" / "torvexd" / "steam-store.json";
  std::shared_ptr<platform::clock::ManualClock> clock_ =
      std::make_shared<platform::clock::ManualClock>();
  // Held by pointer so that TearDown can join the thread at a chosen point, before the members its
  // tasks use are destroyed.
  std::unique_ptr<Worker> worker_ = std::make_unique<Worker>();
  platform::shell::ManagedState states_;
  app::AppHandle app_{states_};
  std::mutex events_mutex_;
  std::size_t updated_ = 0;
  // The callback can run on the batch's thread while the test reads the count, hence the lock.
  // Events with other names are not counted.
  events::FrontendEvents events_{events::Shell{[this](std::string_view name, const std::string&) {
                                                 std::lock_guard lock(events_mutex_);
                                                 if (name == "installed-games://updated") {
                                                   ++updated_;
                                                 }
                                               },
                                               [] { return true; }}};
  std::mutex times_mutex_;
  std::vector<platform::clock::SteadyTime> request_times_;
};

TEST_F(StoreLookups, AsksTheFirstTwentyFiveInByteOrderPacedAndNamed) {
  answer_with([](const std::string& id) {
    return fakes::Answer{200, {}, R"({")" + id + R"(":{"success":false}})"};
  });
  // Neither an empty id nor one with a letter may reach the server; both are absent from the
  // expected requests.
  std::vector<std::string> ids = {"", "12a"};
  for (int i = 1; i <= 30; ++i) ids.push_back(std::to_string(i * 10));
  ids.push_back("20");  // a duplicate
  schedule_store_lookups(ids);
  // Taken before the clock first moves, so it equals the stamp of the first id answered, "10".
  const auto first_asked = now();
  run_batch(25);
  ASSERT_TRUE(wait_done(1));

  std::vector<std::string> expected;
  for (int i = 1; i <= 30; ++i) expected.push_back(std::to_string(i * 10));
  // Strings sort by bytes: "10", "100" to "190", "20", "200" to "290", "30", "300", "40". That
  // makes 25, so "50" to "90" are left out of this batch.
  std::ranges::sort(expected);
  expected.resize(25);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 25u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, "/api/appdetails");
    EXPECT_EQ(requests[i].query, "appids=" + expected[i] + "&filters=basic");
    EXPECT_EQ(requests[i].header("user-agent"), "torvexd/1.0");
  }
  EXPECT_LT(std::ranges::find(expected, "100"), std::ranges::find(expected, "20"));
  for (std::size_t i = 1; i < request_times_.size(); ++i) {
    EXPECT_GE(request_times_[i] - request_times_[i - 1], 400ms);
  }
  // "success":false is a definite answer, trusted for 7 days.
  EXPECT_EQ(steam_store_facts("10"), (StoreFacts{std::nullopt, std::nullopt, first_asked, true}));
  EXPECT_EQ(updated_events(), 1u);
  const std::uint64_t age = now() - first_asked;
  // Seven days are 604,800 s. The pacing has already used `age` seconds, so this brings the entry
  // to 604,799 s, one short of due; the second call below comes at exactly seven days.
  clock_->advance(std::chrono::seconds(604'799 - age));
  schedule_store_lookups(std::vector<std::string>{"10"});
  clock_->advance(1s);
  schedule_store_lookups(std::vector<std::string>{"10"});
  ASSERT_TRUE(server_->wait_requests(26, 10s));
  EXPECT_EQ(server_->requests().back().query, "appids=10&filters=basic");
}

TEST_F(StoreLookups, RateLimitStopsTheBatchAndLaterBatchesForTenMinutes) {
  // Failed entries are due after 21,600 s, so at 30,000 s both "2" and "3" are due, and "1" has no
  // entry at all.
  const std::uint64_t old = now() - 30'000;
  write_cache(R"({"2":{"kind":"dlc","header_image":null,"checked_at":)" + std::to_string(old) +
              R"(,"ok":false},"3":{"kind":null,"header_image":null,"checked_at":)" +
              std::to_string(old) + R"(,"ok":false}})");
  answer_with([](const std::string& id) {
    if (id == "2") return fakes::Answer{429, {}, "slow down"};
    return fakes::Answer{200,
                         {},
                         R"({")" + id +
                             R"(":{"success":true,"data":{"type":"Game","header_image":")" +
                             cdn_image("h.jpg") + R"("}}})"};
  });
  const std::vector<std::string> ids = {"1", "2", "3"};
  schedule_store_lookups(ids);
  // Two requests, not three: the 429 for "2" ends the batch before "3" is asked.
  run_batch(2);
  ASSERT_TRUE(wait_done(1));
  // Only "1" gets a new stamp. A rate limit is not recorded as a failure of "2", so "2" and "3"
  // keep their old entries, and what was learned before the stop is still saved.
  const std::string expected =
      R"({"1":{"kind":"game","header_image":")" + cdn_image("h.jpg") + R"(","checked_at":)" +
      std::to_string(now()) + R"(,"ok":true},"2":{"kind":"dlc","header_image":null,"checked_at":)" +
      std::to_string(old) + R"(,"ok":false},"3":{"kind":null,"header_image":null,"checked_at":)" +
      std::to_string(old) + R"(,"ok":false}})";
  EXPECT_EQ(read_text(file_), expected);
  EXPECT_EQ(updated_events(), 1u);

  // The back-off lasts 600 s: the call at 599 s falls inside it, the one a second later does not.
  // By then "1" is fresh, so the batch begins with "2".
  clock_->advance(599s);
  schedule_store_lookups(ids);
  clock_->advance(1s);
  schedule_store_lookups(ids);
  ASSERT_TRUE(server_->wait_requests(3, 10s));
  EXPECT_EQ(server_->requests()[2].query, "appids=2&filters=basic");
}

TEST_F(StoreLookups, FailedRefreshKeepsGoodFactsAndSendsNoEvent) {
  // Good facts last 604,800 s, so at 700,000 s this entry is due for a refresh.
  const std::uint64_t old = now() - 700'000;
  write_cache(R"({"7":{"kind":"game","header_image":")" + cdn_image("a.jpg") +
              R"(","checked_at":)" + std::to_string(old) + R"(,"ok":true}})");
  // Past 1 MiB a body is unreadable: a failure like any other.
  answer_with([](const std::string&) {
    fakes::Answer answer;
    answer.generated = (1u << 20) + 1;
    return answer;
  });
  schedule_store_lookups(std::vector<std::string>{"7"});
  run_batch(1);
  ASSERT_TRUE(wait_done());
  // The kind and image survive, but the stamp moves to now and `ok` turns false, which puts the
  // entry on the shorter retry time for failures.
  EXPECT_EQ(steam_store_facts("7"), (StoreFacts{"game", cdn_image("a.jpg"), now(), false}));
  EXPECT_EQ(updated_events(), 0u);
  // Failures are due again after 6 hours.
  clock_->advance(std::chrono::seconds(21'600));
  schedule_store_lookups(std::vector<std::string>{"7"});
  ASSERT_TRUE(server_->wait_requests(2, 10s));
}

// Quit closes lookups with a batch under way: what it learned is saved, a
// cancelled request records no failure, the flag clears, and lookups opened
// again ask anew.
TEST_F(StoreLookups, ClosingEndsARunningBatchAndSavesWhatItLearned) {
  const std::uint64_t old = now() - 700'000;
  write_cache(R"({"9":{"kind":"game","header_image":null,"checked_at":)" + std::to_string(old) +
              R"(,"ok":true}})");
  answer_with([](const std::string& id) {
    fakes::Answer answer{200, {}, R"({")" + id + R"(":{"success":true,"data":{"type":"DLC"}}})"};
    // The answer to "9" is held back at the server, which keeps that request under way until the
    // lookups are closed.
    answer.hold = id == "9";
    return answer;
  });
  // The clock is not advanced in this test, so the same stamp holds for "7" here and for "8" at
  // the end.
  const StoreFacts dlc{"dlc", std::nullopt, now(), true};

  // Waiting out the pacing after the first answer.
  schedule_store_lookups(std::vector<std::string>{"7", "8"});
  ASSERT_TRUE(server_->wait_requests(1, 10s));
  // A waiter on the clock means "7" has been answered and "8" not yet asked. Closing has to end
  // this wait by itself, since no time passes.
  clock_->wait_for_waiters(1);
  set_store_lookup_host(nullptr);
  ASSERT_TRUE(wait_done(1));
  EXPECT_EQ(steam_store_facts("7"), dlc);
  EXPECT_EQ(steam_store_facts("8"), std::nullopt);
  EXPECT_NE(read_text(file_).find(R"("7":{"kind":"dlc")"), std::string::npos) << read_text(file_);

  // A request under way.
  set_store_lookup_host(&app_);
  schedule_store_lookups(std::vector<std::string>{"9"});
  ASSERT_TRUE(server_->wait_held(1, 10s));
  set_store_lookup_host(nullptr);
  ASSERT_TRUE(wait_done());
  // The old stamp and `ok` are untouched, unlike a failed refresh, which would store the current
  // time and false.
  EXPECT_EQ(steam_store_facts("9"), (StoreFacts{"game", std::nullopt, old, true}));
  server_->release();

  set_store_lookup_host(&app_);
  schedule_store_lookups(std::vector<std::string>{"8"});
  ASSERT_TRUE(server_->wait_requests(3, 10s));
  ASSERT_TRUE(wait_done(2));
  EXPECT_EQ(steam_store_facts("8"), dlc);
  // One request each for "7", "9" and "8": the first batch never got as far as asking for "8".
  EXPECT_EQ(server_->requests().size(), 3u);
}

TEST(StoreFactsFromBody, KindsImagesAndFailures) {
  const std::string cdn(kStoreCdnDomain);
  struct Row {
    std::string body;
    StoreFacts facts;
  };
  // `ok` marks a definite answer: "success":false gives no facts but true, while a missing id,
  // missing data or a wrong type gives false. A refused image does not spoil the rest of the
  // answer. The CDN name counts only as the host, so it is not accepted in a query, before an "@",
  // or as the tail of a longer name such as "notsteamstatic.com".
  const std::vector<Row> rows = {
      {R"({"5":{"success":true,"data":{"type":"Game"}}})", {"game", std::nullopt, 9, true}},
      {R"({"5":{"success":false}})", {std::nullopt, std::nullopt, 9, true}},
      {R"({"5":{"success":true}})", {std::nullopt, std::nullopt, 9, false}},
      {R"({"6":{"success":true,"data":{}}})", {std::nullopt, std::nullopt, 9, false}},
      {R"({"5":{"success":"yes"}})", {std::nullopt, std::nullopt, 9, false}},
      {R"({"5":{"success":true,"data":{"type":7}}})", {std::nullopt, std::nullopt, 9, false}},
      {"not json", {std::nullopt, std::nullopt, 9, false}},
      {R"({"5":{"success":true,"data":{"type":"DLC","header_image":"https://evil.example/x?u=)" +
           cdn + R"(/"}}})",
       {"dlc", std::nullopt, 9, true}},
      {R"({"5":{"success":true,"data":{"type":"game","header_image":"http://)" + cdn + R"(/x"}}})",
       {"game", std::nullopt, 9, true}},
      {R"({"5":{"success":true,"data":{"type":"game","header_image":"https://)" + cdn +
           R"(@evil.example/x"}}})",
       {"game", std::nullopt, 9, true}},
      {R"({"5":{"success":true,"data":{"type":"game","header_image":"https://shared.)" + cdn +
           R"(/h.jpg"}}})",
       {"game", "https://shared." + cdn + "/h.jpg", 9, true}},
      {R"({"5":{"success":true,"data":{"header_image":"https://)" + cdn + R"(/h.jpg"}}})",
       {std::nullopt, "https://" + cdn + "/h.jpg", 9, true}},
      {R"({"5":{"success":true,"data":{"header_image":"https://not)" + cdn + R"(/h.jpg"}}})",
       {std::nullopt, std::nullopt, 9, true}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(store_facts_from_body(row.body, "5", 9), row.facts) << row.body;
  }
}

TEST(StoreCacheFile, DamagedFileIsIgnoredWhole) {
  test_support::ScopedTempHome home("torvex-store-file", false);
  const auto path = home.root() / "steam-store.json";
  std::ofstream(path)
      << R"({"1":{"kind":"game","checked_at":5,"ok":true},"2":{"kind":"x","ok":true}})";
  load_steam_store_cache(path);
  // The second entry has no `checked_at`, and the complete first entry is dropped along with it.
  EXPECT_FALSE(steam_store_facts("1"));
  std::ofstream(path)
      << R"({"1":{"kind":null,"checked_at":5,"ok":true},"2":{"checked_at":6,"ok":false}})";
  load_steam_store_cache(path);
  EXPECT_EQ(steam_store_facts("1"), (StoreFacts{std::nullopt, std::nullopt, 5, true}));
  // A missing `kind` or `header_image` is no damage; it loads the same as null.
  EXPECT_EQ(steam_store_facts("2"), (StoreFacts{std::nullopt, std::nullopt, 6, false}));
}

TEST(EpicCategories, GiveKinds) {
  using records::InstalledGameKind;
  struct Row {
    std::vector<std::string> categories;
    InstalledGameKind kind;
  };
  // Plugins and engines outweigh games wherever they stand in the list, and case does not matter.
  for (const auto& row : std::vector<Row>{{{"games", "plugins"}, InstalledGameKind::Other},
                                          {{"GAMES"}, InstalledGameKind::Game},
                                          {{}, InstalledGameKind::Unknown},
                                          {{"engines", "games"}, InstalledGameKind::Other},
                                          {{"applications"}, InstalledGameKind::Other}}) {
    EXPECT_EQ(epic_categories_kind(row.categories), row.kind) << row.categories.size();
  }
}

}  // namespace
}  // namespace torvex::steam_store
