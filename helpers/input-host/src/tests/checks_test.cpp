// The collector's self and owner checks over a simulated machine: token
// records as the task's launch writes them, and tampered ones.

#include "helpers/input-host/src/checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/src/input_host/windows/persistent/tests/machine_fixture.h"
#include "helpers/input-host/src/tests/owner_process.h"
#include "platform/sim/fail_calls.h"
#include "platform/token/token.h"

namespace torvex::input_host {
namespace {

namespace proc = platform::process;
namespace tok = platform::token;
namespace calls = platform::sim::calls;
using platform::win32::Error;
using platform::win32::hresult_from_win32;

// Runs the collector's elevation, owner and location checks inside the test process, which stands
// in for the collector, while a forked child held by the fixture stands in for the owner. Token
// records written for both processes supply user, elevation and session, and faults set on named
// system calls make single steps fail. Results are compared as exact error texts, so the wording
// and the step that reports first are both fixed here. Faults and records outlast the check that
// needed them, so a test must reset or rewrite them before the next one.
const std::string kOtherUserSid = "S-1-5-21-1004336348-1177238915-682003330-4242";

class CollectorChecks : public persistent::testing::MachineTest {
 protected:
  // The collector's own record, as the task's launch writes it.
  void record_self(bool elevated, std::uint32_t session = 1) {
    // A record goes with a pid and its creation time together, so both are read from the running
    // process rather than made up.
    const auto pid = proc::current_process_id();
    ASSERT_TRUE(tok::write_record(pid, *proc::creation_time(pid), {user_sid_, elevated, session}));
  }
  void record_owner(const std::string& sid, std::uint32_t session = 1) {
    ASSERT_TRUE(tok::write_record(owner_.pid(), owner_.start(), {sid, false, session}));
  }
  // Success becomes an empty string, so a check that passes where a table row expects an error
  // shows up as a plain text mismatch.
  std::string owner_error(CollectorArgs args) {
    auto owner = verify_session_owner(args);
    return owner ? "" : owner.error();
  }
  // The third field is the pipe name; the owner check succeeds with this filler, so it does not
  // depend on the name.
  CollectorArgs owner_args() const { return {owner_.pid(), owner_.start(), "unused"}; }

  testing::OwnerProcess owner_;
};

TEST_F(CollectorChecks, ElevationComesFromTheOwnRecord) {
  // No record and no simulated elevation: a hand-started copy.
  EXPECT_EQ(verify_collector_elevated(), false);
  record_self(false);
  EXPECT_EQ(verify_collector_elevated(), false);
  record_self(true);
  EXPECT_EQ(verify_collector_elevated(), true);
  // An unreadable token must give an error, not false: "not elevated" and "cannot tell" are
  // separate results.
  calls::fail("GetTokenInformation", hresult_from_win32(5), 1);
  EXPECT_EQ(verify_collector_elevated().error(),
            "cannot inspect collector elevation: " + Error{hresult_from_win32(5)}.text());
}

TEST_F(CollectorChecks, OwnerMustBeTheRequesterOfTheSameUserAndSession) {
  // Both records agree on user and session here, so the check passes once before the table breaks
  // one condition at a time.
  record_self(true);
  record_owner(user_sid_);
  auto owner = verify_session_owner(owner_args());
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ(owner->pid(), owner_.pid());
  EXPECT_EQ(proc::still_running(*owner), true);

  struct Case {
    const char* what;
    // Null when the row differs only in its arguments.
    std::function<void()> arrange;
    CollectorArgs args;
    std::string want;
  };
  const std::string denied = Error{hresult_from_win32(5)}.text();
  auto as = [&] { return owner_args(); };
  auto later = owner_args();
  // Creation times must match exactly: one unit off already means a different process, even though
  // the pid is alive.
  later.owner_start += 1;
  const Case cases[] = {
      {"start differs", nullptr, later, "owner process identity no longer matches"},
      {"no such process",
       nullptr,
       {0x7FFFFFF0u, 1, ""},
       "cannot open owner process: " + Error{hresult_from_win32(87)}.text()},
      {"another user", [&] { record_owner(kOtherUserSid); }, as(),
       "collector and owner must belong to the same user"},
      {"another session", [&] { record_owner(user_sid_, 2); }, as(),
       "collector and owner must be in the same session"},
      {"times unreadable", [] { calls::fail("GetProcessTimes", hresult_from_win32(5), 1); }, as(),
       "cannot inspect owner process: " + denied},
      {"owner token", [] { calls::fail("OpenProcessToken", hresult_from_win32(5), 1); }, as(),
       "cannot query owner token: " + denied},
      {"user size below 16", [] { calls::set_value("TokenUser.size", 15); }, as(),
       "cannot read token user SID"},
      {"user unreadable", [] { calls::fail("GetTokenInformation", hresult_from_win32(5), 1); },
       as(), "cannot read token user SID: " + denied},
      {"empty SID", [] { calls::set_value("TokenUser.empty_sid", 1); }, as(),
       "token user SID is empty"},
      {"own session unreadable",
       [] { calls::fail("ProcessIdToSessionId", hresult_from_win32(5), 1); }, as(),
       "cannot query collector session: " + denied},
  };
  for (const auto& c : cases) {
    // The row before may have left a fault or a changed owner record. Without both lines, "another
    // session" would still find the other user's SID from the row above it and end with the user
    // text instead.
    calls::reset();
    record_owner(user_sid_);
    if (c.arrange) c.arrange();
    EXPECT_EQ(owner_error(c.args), c.want) << c.what;
  }
  calls::reset();

  // The owner exited: its id names nothing, or a newer process.
  record_owner(user_sid_);
  const auto args = owner_args();
  owner_.end();
  // Only failure is required, not a text: an unused pid fails on opening, while a reused one opens
  // and then fails on its creation time.
  EXPECT_NE(owner_error(args), "");
}

TEST_F(CollectorChecks, OnlyTheInstalledCopyPassesTheLocationCheck) {
  // Not installed: the installation's own error ends it.
  auto missing = verify_collector_location();
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error(), "collector must be launched from its protected installation");
  // Installed, but this image runs from elsewhere.
  install();
  EXPECT_EQ(verify_collector_location().error(),
            "collector must be launched from its protected installation");
  // The installation is still in place, so this error comes from resolving the running image's own
  // path, and it must not read like a wrong location.
  calls::fail("GetModuleFileNameW", hresult_from_win32(5), 1);
  EXPECT_EQ(verify_collector_location().error(),
            "cannot resolve collector path: " + Error{hresult_from_win32(5)}.text());
}

}  // namespace
}  // namespace torvex::input_host
