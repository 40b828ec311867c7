#include "app/src/auth/pending_flows.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace torvex::auth {
namespace {

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PendingFlows::PendingFlows(std::shared_ptr<platform::clock::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::clock::default_clock()) {}

std::string PendingFlows::new_state() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("no random bytes for the sign-in state");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

void PendingFlows::begin(FlowKind kind, std::string provider, std::string state) {
  auto expires = clock_->now_steady() + kFlowLifetime;
  std::lock_guard lock(mutex_);
  flow_ = Flow{kind, std::move(provider), std::move(state), expires, std::nullopt};
}

void PendingFlows::drop(std::string_view state) {
  std::lock_guard lock(mutex_);
  if (flow_ && flow_->state == state) flow_.reset();
}

bool PendingFlows::accept_callback(std::optional<std::string_view> state,
                                   const std::optional<std::string>& ticket, bool has_error) {
  auto now = clock_->now_steady();
  std::lock_guard lock(mutex_);
  if (!flow_ || !state) return false;
  if (now > flow_->expires) {
    flow_.reset();
    return false;
  }
  if (!same_secret(*state, flow_->state)) return false;
  if (has_error) {
    flow_.reset();
    return true;
  }
  if (!ticket) return false;
  // One flow, one ticket: a second link for the same state may only repeat it.
  if (flow_->ticket && !same_secret(*flow_->ticket, *ticket)) return false;
  flow_->ticket = *ticket;
  return true;
}

bool PendingFlows::holds(FlowKind kind, std::optional<std::string_view> provider,
                         std::string_view ticket) {
  std::lock_guard lock(mutex_);
  if (!flow_ || flow_->kind != kind || !flow_->ticket) return false;
  if (provider && *provider != flow_->provider) return false;
  return same_secret(*flow_->ticket, ticket);
}

void PendingFlows::finish(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  if (flow_ && flow_->ticket && same_secret(*flow_->ticket, ticket)) flow_.reset();
}

}  // namespace torvex::auth
