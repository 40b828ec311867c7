/*
 * Locks each map access. The raw pointer from lookup stays valid after unlocking because entries
 * are never replaced or erased.
 */
#include "platform/shell/managed_state.h"

namespace torvex::platform::shell {

bool ManagedState::insert(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(mutex_);
  return states_.emplace(type, std::move(value)).second;
}

void* ManagedState::lookup(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second.get();
}

}  // namespace torvex::platform::shell
