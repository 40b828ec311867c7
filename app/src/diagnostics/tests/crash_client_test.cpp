/*
 * Drives the crash client against a local receiver and checks which log events become reports,
 * what a report carries and how long flushing and shutdown may take. Events reach the client
 * either straight through observe or through a log sink like the one start-up adds. Most tests
 * then flush, which waits for the sender to finish, and read what the receiver recorded. Receiver
 * modes that fail or hang stand for a service in trouble, and a manual clock makes one deadline
 * test exact.
 */
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/diagnostics/crash_client.h"
#include "app/src/diagnostics/diagnostics_context.h"
#include "app/src/diagnostics/tests/crash_receiver.h"
#include "app/src/diagnostics/tests/test_support.h"
#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"
#include "core/src/log/pipeline.h"
#include "platform/clock/clock.h"
#include "tests/support/closed_port.h"

namespace torvex::diagnostics {
namespace {

using namespace std::chrono_literals;
using testing::CrashReceiver;
using Clock = std::chrono::steady_clock;

constexpr const char* kCloud = "torvex_desktop_lib::commands::cloud";

// A function that returns a value cannot use ASSERT, so a parse failure is recorded and a null
// value lets the caller go on.
json::Value parse_report(const std::string& body) {
  auto value = json::parse(body);
  EXPECT_TRUE(value) << body;
  return value.value_or(json::Value());
}

// Returns the keys of the first object stored under object_key, in the order they were written, or
// nothing if it is not found. It handles flat objects with string values. After an escaped quote a
// value must hold no comma or closing brace, because the scan would take that for the end of the
// value.
std::vector<std::string> keys_in_text_order(const std::string& body,
                                            const std::string& object_key) {
  // Objects of the DOM are sorted; order is checked on the text itself.
  std::vector<std::string> keys;
  auto start = body.find("\"" + object_key + "\":{");
  if (start == std::string::npos) return keys;
  // Skips the key and four more characters: two quotes, the colon and the brace. For "fields" that
  // is 6 + 4 = 10, the first character inside the object.
  std::size_t pos = start + object_key.size() + 4;
  while (pos < body.size() && body[pos] == '"') {
    auto end = body.find('"', pos + 1);
    keys.push_back(body.substr(pos + 1, end - pos - 1));
    // From the colon, + 2 steps past the value's opening quote, so the inner find meets its
    // closing quote even when the value is empty. The outer search then lands on the comma before
    // the next key or on the closing brace.
    pos = body.find_first_of(",}", body.find('"', body.find(':', end) + 2) + 1);
    if (body[pos] == '}') break;
    ++pos;
  }
  return keys;
}

log::Event event_of(log::Level level, std::string target, std::string message) {
  return log::Event{level, std::move(target), std::move(message), {}, {}, log::now(), "main"};
}

class CrashClientTest : public ::testing::Test {
 protected:
  void SetUp() override { log::set_stderr_output(false); }
  void TearDown() override {
    // The sink holds a shared pointer to the client. Left in place it would keep the client alive
    // past the receiver and feed it the events of later tests. An id of 0 means that no sink was
    // added.
    if (sink_) log::remove_sink(sink_);
    log::set_stderr_output(true);
  }

  std::shared_ptr<CrashClient> make_client(std::string endpoint) {
    CrashClientOptions options;
    options.endpoint = std::move(endpoint);
    options.release = "torvex-desktop@0.8.0";
    return std::make_shared<CrashClient>(std::move(options));
  }
  // Forwards the log to `client` the way start-up does.
  void forward_log_to(const std::shared_ptr<CrashClient>& client) {
    sink_ = log::add_sink([client](const log::Event& e) { client->observe(e); });
  }

  CrashReceiver receiver_;
  std::uint64_t sink_ = 0;
};

// A breadcrumb can be seen only inside a later report, so each case sends its event and then a
// probe error that is sure to be reported. The probe's breadcrumbs tell whether the first event
// was kept.
TEST_F(CrashClientTest, OnlyErrorsOfOwnTargetsBecomeReports) {
  struct Case {
    log::Level level;
    std::string target;
    bool report;
    bool breadcrumb;
  };
  const Case cases[] = {
      {log::Level::Error, kCloud, true, false},
      {log::Level::Error, "torvex_core::library", true, false},
      {log::Level::Error, "torvex_desktop", true, false},
      {log::Level::Error, "webview", false, true},
      {log::Level::Error, "hyper::client", false, true},
      {log::Level::Warn, kCloud, false, true},
      {log::Level::Info, "torvex_core::x", false, true},
      {log::Level::Debug, kCloud, false, false},
      {log::Level::Trace, kCloud, false, false},
  };
  for (const auto& c : cases) {
    // The receiver keeps its requests across cases, so each case counts from here. The client is
    // new each time, so breadcrumbs do not carry over.
    std::size_t before = receiver_.requests().size();
    auto client = make_client(receiver_.endpoint());
    client->observe(event_of(c.level, c.target, "the case"));
    client->observe(event_of(log::Level::Error, kCloud, "probe"));
    ASSERT_TRUE(client->flush(5s));
    auto requests = receiver_.requests();
    // The probe always makes one report; the event under test adds a second if it qualifies. The
    // probe is last either way, so back() finds it.
    ASSERT_EQ(requests.size() - before, c.report ? 2u : 1u) << c.target;
    auto probe = parse_report(requests.back().body);
    const auto& crumbs = probe["breadcrumbs"].as_array();
    bool found = false;
    for (const auto& crumb : crumbs) found |= crumb.find("message")->as_string() == "the case";
    EXPECT_EQ(found, c.breadcrumb) << log::level_name(c.level) << " " << c.target;
  }
}

TEST_F(CrashClientTest, ReportCarriesEventScopeAndTheLast100Breadcrumbs) {
  auto client = make_client(receiver_.endpoint());
  forward_log_to(client);
  DiagnosticsContext context{"0190a6e2-7c3b-7def-8123-456789abcdef",
                             "0.8.0",
                             "stable",
                             false,
                             true,
                             false,
                             "windows",
                             "x86_64"};
  client->set_tags(session_tags(context));
  // Even steps log an info line from an own target and odd steps a warning from a foreign one.
  // None of them makes a report, and together they overfill the breadcrumb list by 50.
  for (int i = 0; i < 150; ++i) {
    if (i % 2 == 0) {
      TORVEX_INFO("torvex_core::library", "step", log::display("i", i));
    } else {
      TORVEX_WARN("webview", "step", log::display("i", i));
    }
  }
  {
    // All three spans are open when the error is logged. The middle one has a foreign target, so
    // leaving it out must not disturb the order of the other two.
    log::Span tick(log::Level::Info, "torvex_desktop_lib::sync", "tick");
    log::Span outside(log::Level::Info, "hyper::pool", "pool");
    log::Span save(log::Level::Info, "torvex_desktop_lib::sync", "save", {log::display("clip", 1)});
    TORVEX_ERROR(kCloud, "upload failed", log::display("status", 503),
                 log::debug("reason", "quota \"full\""));
  }
  ASSERT_TRUE(client->flush(5s));

  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/report");
  EXPECT_EQ(request.key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(request.content_type, "application/json");

  auto report = parse_report(request.body);
  EXPECT_EQ(report["kind"].as_string(), "exception");
  EXPECT_EQ(report["level"].as_string(), "error");
  EXPECT_EQ(report["message"].as_string(), "upload failed");
  EXPECT_EQ(report["target"].as_string(), kCloud);
  EXPECT_EQ(report["exception"]["value"].as_string(), "upload failed");
  EXPECT_EQ(report["release"].as_string(), "torvex-desktop@0.8.0");
  EXPECT_EQ(report["environment"].as_string(), "production");
  EXPECT_EQ(report["event_id"].as_string().size(), 32u);
  EXPECT_EQ(report["fields"]["status"].as_string(), "503");
  // A debug field keeps its quotes and escapes as part of the text, whereas the display field
  // above is the bare 503, still sent as a string.
  EXPECT_EQ(report["fields"]["reason"].as_string(), "\"quota \\\"full\\\"\"");
  EXPECT_EQ(keys_in_text_order(request.body, "fields"),
            (std::vector<std::string>{"status", "reason"}));
  EXPECT_TRUE(report["user"].is_null());

  // The program's own spans only, outermost first.
  const auto& spans = report["spans"].as_array();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].find("name")->as_string(), "tick");
  EXPECT_EQ(spans[1].find("name")->as_string(), "save");

  std::vector<std::string> tag_names;
  for (const auto& [name, value] : session_tags(context)) {
    tag_names.push_back(name);
    EXPECT_EQ(report["tags"][name].as_string(), value) << name;
  }
  EXPECT_EQ(keys_in_text_order(request.body, "tags"), tag_names);

  const auto& crumbs = report["breadcrumbs"].as_array();
  ASSERT_EQ(crumbs.size(), 100u);
  for (std::size_t k = 0; k < crumbs.size(); ++k) {
    // Steps 0 to 149 were logged and the newest 100 stay, so entry 0 is step 50 and entry 99 is
    // step 149. The error itself is not among them.
    EXPECT_EQ(crumbs[k].find("data")->find("i")->as_string(), std::to_string(50 + k));
  }
  // Step 50 is even and so an info line; step 51, next in the list, is the warning.
  EXPECT_EQ(crumbs[0].find("level")->as_string(), "info");
  EXPECT_EQ(crumbs[0].find("category")->as_string(), "torvex_core::library");
  EXPECT_EQ(crumbs[1].find("level")->as_string(), "warning");
}

TEST_F(CrashClientTest, UserHoldsTheIdAloneUntilCleared) {
  auto client = make_client(receiver_.endpoint());
  client->set_user("user-7f3a");
  client->observe(event_of(log::Level::Error, kCloud, "one"));
  // The user is cleared before any flush, so the first report may still be queued. It must carry
  // the id all the same, which shows that a report takes its scope when the event is observed, not
  // when it is sent.
  client->set_user(std::nullopt);
  client->observe(event_of(log::Level::Error, kCloud, "two"));
  ASSERT_TRUE(client->flush(5s));
  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 2u);
  auto one = parse_report(requests[0].body);
  ASSERT_EQ(one["user"].kind(), json::Kind::Object);
  EXPECT_EQ(one["user"].as_object().size(), 1u);
  EXPECT_EQ(one["user"]["id"].as_string(), "user-7f3a");
  EXPECT_TRUE(parse_report(requests[1].body)["user"].is_null());
}

TEST_F(CrashClientTest, NoEndpointOpensNoConnection) {
  const std::string cases[] = {"", "https://not-a-key@host/1", receiver_.endpoint("ABC")};
  for (const auto& endpoint : cases) {
    auto client = make_client(endpoint);
    EXPECT_FALSE(client->enabled()) << endpoint;
    client->set_tags({{"app.layer", "native"}});
    client->set_user("u");
    client->observe(event_of(log::Level::Error, kCloud, "nobody hears this"));
    client->capture_fatal("std::runtime_error", "nor this", {});
    auto start = Clock::now();
    // Nothing was queued, so flush reports success at once instead of using its 2 s.
    EXPECT_TRUE(client->flush(2s));
    EXPECT_LT(Clock::now() - start, 50ms);
  }
  EXPECT_EQ(receiver_.connections(), 0u);
}

TEST_F(CrashClientTest, UndeliveredReportsAreDroppedWithoutRetry) {
  receiver_.set_mode(CrashReceiver::Mode::Fail);
  auto client = make_client(receiver_.endpoint());
  client->observe(event_of(log::Level::Error, kCloud, "answered 500"));
  // Flush returns true although the service refused the report: it tells that the queue was worked
  // off, not that anything was delivered. delivered_count makes that distinction.
  ASSERT_TRUE(client->flush(5s));
  receiver_.set_mode(CrashReceiver::Mode::Accept);
  client->observe(event_of(log::Level::Error, kCloud, "accepted"));
  ASSERT_TRUE(client->flush(5s));
  // One attempt each: the failed report is not sent again.
  auto requests = receiver_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(parse_report(requests[1].body)["message"].as_string(), "accepted");
  EXPECT_EQ(client->delivered_count(), 1u);

  // The endpoint is well formed, so the client is enabled, but nothing listens on the port. The
  // attempt ends quickly and flush succeeds with nothing delivered.
  auto refused = make_client("http://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                             std::to_string(test_support::closed_port()) + "/1");
  ASSERT_TRUE(refused->enabled());
  refused->observe(event_of(log::Level::Error, kCloud, "refused"));
  auto start = Clock::now();
  EXPECT_TRUE(refused->flush(2s));
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(refused->delivered_count(), 0u);
}

TEST_F(CrashClientTest, FlushIsBoundedByTwoSecondsAndFreeWhenIdle) {
  auto client = make_client(receiver_.endpoint());
  auto start = Clock::now();
  EXPECT_TRUE(client->flush(2000ms));
  EXPECT_LT(Clock::now() - start, 50ms);

  receiver_.set_mode(CrashReceiver::Mode::Hang);
  client->observe(event_of(log::Level::Error, kCloud, "never answered"));
  // Makes sure the transfer is under way before timing starts, so that the flush below waits on a
  // hanging request.
  ASSERT_TRUE(receiver_.wait_for_requests(1, 5s));
  start = Clock::now();
  EXPECT_FALSE(client->flush(2000ms));
  auto waited = Clock::now() - start;
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 2500ms);
  // Going away abandons the hanging transfer instead of waiting it out.
  start = Clock::now();
  // This is the last reference, so the client is destroyed here. A transfer left alone could run
  // for the 10 s that PostTimeouts allows by default; post_report looks at its cancel flag every
  // 20 ms, which lets it end far sooner.
  client.reset();
  EXPECT_LT(Clock::now() - start, 2500ms);
}

TEST_F(CrashClientTest, FlushDeadlineFollowsTheInjectedClock) {
  receiver_.set_mode(CrashReceiver::Mode::Hang);
  auto clock = std::make_shared<platform::clock::ManualClock>();
  CrashClientOptions options;
  options.endpoint = receiver_.endpoint();
  options.clock = clock;
  auto client = std::make_shared<CrashClient>(std::move(options));
  client->observe(event_of(log::Level::Error, kCloud, "never answered"));
  ASSERT_TRUE(receiver_.wait_for_requests(1, 5s));

  // Starts as true so that the final false can only have come from flush. It is read after join,
  // when the other thread no longer writes it.
  bool flushed = true;
  std::thread flusher([&] { flushed = client->flush(2000ms); });
  // Time must not move until flush is waiting. Advanced earlier, the clock would already be ahead
  // when the deadline was set, and 2000 ms in total would not reach it.
  clock->wait_for_waiters(1);
  // 1999 ms leaves the wait 1 ms short of its bound, so the waiter is still there; the next step
  // reaches exactly 2000 ms and releases it.
  clock->advance(1999ms);
  EXPECT_EQ(clock->waiter_count(), 1u);  // still waiting
  clock->advance(1ms);
  flusher.join();
  EXPECT_FALSE(flushed);
}

}  // namespace
}  // namespace torvex::diagnostics
