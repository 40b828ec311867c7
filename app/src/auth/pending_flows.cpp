/*
 * Tracks a single pending browser flow from its start to the exchange of its ticket. Begin records
 * the state, accept_callback matches a link against it and binds the ticket, holds checks that
 * ticket, and finish or an error callback ends the flow. Expiry runs on the steady clock in memory
 * and is converted to wall-clock time for the optional file. The public operations on the flow
 * take the mutex; load, store and reset expect it to be held.
 */
#include "app/src/auth/pending_flows.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "core/src/json/text_reader.h"
#include "core/src/json/value.h"
#include "core/src/json/writer.h"
#include "core/src/log/log.h"

namespace torvex::auth {
namespace {

constexpr std::string_view kFlowTarget = "torvex_desktop_lib::auth";

// CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
// how much of a guess was right. It needs equal lengths, hence the size test first.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::int64_t millis(platform::clock::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Created 0600 and renamed into place, so no other user reads the state and
// a crash never leaves half a file.
bool write_private(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  // The error code is not looked at: if the directory is missing, the open below fails and reports
  // it.
  std::filesystem::create_directories(file.parent_path(), ec);
  auto temp = file;
  temp += ".tmp";
  ::unlink(temp.c_str());
  // O_EXCL refuses an existing file, which is why a leftover temporary is unlinked first. The 0600
  // mode applies only to a file that this call creates.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The system call stands left of "&& ok" so that it runs even after a failed write; otherwise
  // the descriptor would stay open on the close line.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

PendingFlows::PendingFlows(std::shared_ptr<platform::clock::Clock> clock,
                           std::filesystem::path file)
    : clock_(clock ? std::move(clock) : platform::clock::default_clock()), file_(std::move(file)) {
  // Held because load and the reset inside it expect the mutex.
  std::lock_guard lock(mutex_);
  load();
}

void PendingFlows::load() {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  // No file is the usual start without a pending flow, so nothing is logged.
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse(text);
  // Null for text that does not parse, for a value that is not an object and for a missing key, so
  // the one test below covers them all.
  auto field = [&](std::string_view key) -> const json::Value* {
    return value && value->kind() == json::Kind::Object ? value->find(key) : nullptr;
  };
  const auto *kind = field("kind"), *provider = field("provider"), *state = field("state"),
             *expires = field("expiresAtMs");
  const bool whole = kind && kind->kind() == json::Kind::String && provider &&
                     provider->kind() == json::Kind::String && state &&
                     state->kind() == json::Kind::String && expires &&
                     expires->kind() == json::Kind::Number &&
                     expires->as_number().type == json::Number::Type::PosInt;
  if (!whole) {
    TORVEX_WARN(kFlowTarget, "dropped an unreadable pending sign-in file");
    reset();
    return;
  }
  // The file holds wall-clock time because a steady time point means nothing after the machine
  // restarts.
  auto left = std::chrono::milliseconds(static_cast<std::int64_t>(expires->as_number().u) -
                                        millis(clock_->now_system()));
  // More than the full lifetime left means that the wall clock was set back or the file is wrong.
  // With the limit of 600000 ms, 240000 left is kept, while 0 or 600001 drops the flow and its
  // file.
  if (left <= std::chrono::milliseconds::zero() || left > kFlowLifetime) {
    reset();
    return;
  }
  // The ticket starts empty, so after a restart the callback link has to arrive before holds can
  // succeed. A kind other than "link" is taken as a sign-in.
  flow_ =
      Flow{kind->as_string() == "link" ? FlowKind::Link : FlowKind::SignIn, provider->as_string(),
           state->as_string(), clock_->now_steady() + left, std::nullopt};
}

void PendingFlows::store() {
  if (file_.empty() || !flow_) return;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(flow_->expires - clock_->now_steady());
  auto value = json::Value::object();
  value["kind"] = flow_->kind == FlowKind::Link ? "link" : "signin";
  value["provider"] = flow_->provider;
  value["state"] = flow_->state;
  // The time left is carried over to the wall clock: with 600000 ms to go, the file gets the
  // present time plus 600000.
  value["expiresAtMs"] = millis(clock_->now_system()) + left.count();
  // Without it a restart only forgets the flow, which is the safe side.
  if (!write_private(file_, json::write(value)))
    TORVEX_WARN(kFlowTarget, "could not keep the pending sign-in");
}

// Also removes the file when no flow is in memory, which is how load discards one it cannot use.
void PendingFlows::reset() {
  flow_.reset();
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
}

std::string PendingFlows::new_state() {
  std::array<unsigned char, 16> bytes{};
  // Throws rather than continue with the zeroed array, which would give a predictable state.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the sign-in state");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void PendingFlows::begin(FlowKind kind, std::string provider, std::string state) {
  auto expires = clock_->now_steady() + kFlowLifetime;
  std::lock_guard lock(mutex_);
  flow_ = Flow{kind, std::move(provider), std::move(state), expires, std::nullopt};
  store();
}

void PendingFlows::drop(std::string_view state) {
  std::lock_guard lock(mutex_);
  // If a newer begin has replaced the flow in the meantime, the states differ and the newer one
  // stays.
  if (flow_ && flow_->state == state) reset();
}

bool PendingFlows::accept_callback(std::optional<std::string_view> state,
                                   const std::optional<std::string>& ticket, bool has_error) {
  auto now = clock_->now_steady();
  std::lock_guard lock(mutex_);
  if (!flow_ || !state) return false;
  // A callback exactly at the expiry time still counts.
  if (now > flow_->expires) {
    reset();
    return false;
  }
  // The flow stays pending, so a stray link with a wrong state cannot cancel a sign-in under way.
  // The error case comes after this test for the same reason.
  if (!same_secret(*state, flow_->state)) return false;
  if (has_error) {
    reset();
    return true;
  }
  if (!ticket) return false;
  // One flow, one ticket: a second link for the same state may only repeat it.
  if (flow_->ticket && !same_secret(*flow_->ticket, *ticket)) return false;
  flow_->ticket = *ticket;
  return true;
}

// Only looks, so an exchange that fails can be tried again with the same ticket until finish ends
// the flow. Expiry is judged when the callback arrives, not here.
bool PendingFlows::holds(FlowKind kind, std::optional<std::string_view> provider,
                         std::string_view ticket) {
  std::lock_guard lock(mutex_);
  if (!flow_ || flow_->kind != kind || !flow_->ticket) return false;
  if (provider && *provider != flow_->provider) return false;
  return same_secret(*flow_->ticket, ticket);
}

void PendingFlows::finish(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  if (flow_ && flow_->ticket && same_secret(*flow_->ticket, ticket)) reset();
}

}  // namespace torvex::auth
