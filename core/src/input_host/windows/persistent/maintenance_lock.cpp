/*
 * Checks that the process token is elevated and takes a named system-wide mutex, held through
 * MaintenanceLock. acquire_maintenance_lock creates or opens the mutex, checks the descriptor it
 * really has, and only then waits; the lock object is built once the wait has given ownership.
 * Windows ties a mutex to the thread that waited for it, so the lock must be released on that
 * thread.
 */
#include "core/src/input_host/windows/persistent/maintenance_lock.h"

#include "core/src/input_host/windows/persistent/identity.h"
#include "core/src/input_host/windows/persistent/security_rules.h"
#include "platform/security/named_security.h"
#include "platform/token/token.h"

namespace torvex::input_host::persistent {
namespace {

std::string lock_call_failure(std::uint32_t win32_code) {
  return scheduler_error_text(
      platform::win32::Error{platform::win32::hresult_from_win32(win32_code)});
}

}  // namespace

std::expected<void, std::string> verify_bootstrap_elevated() {
  namespace tok = platform::token;
  auto token = tok::current_process_token();
  if (!token) return std::unexpected("could not open bootstrap token: " + token.error().text());
  auto elevated = tok::token_elevation(*token);
  if (!elevated) {
    return std::unexpected("could not inspect bootstrap token elevation: " +
                           elevated.error().text());
  }
  if (!*elevated) return std::unexpected("bootstrap must be explicitly elevated by Windows UAC");
  return {};
}

void MaintenanceLock::release() {
  if (!held_) return;
  // Cleared first so that a second call, such as the destructor's after an explicit release, does
  // nothing.
  held_ = false;
  (void)platform::sync::release_mutex(mutex_);
  // Closing a handle does not give up ownership, so the release has to come before it.
  mutex_ = platform::sync::MutexHandle();
}

std::expected<MaintenanceLock, std::string> acquire_maintenance_lock(
    platform::clock::Clock& clock) {
  namespace sync = platform::sync;
  if (auto ok = require_elevated_for_authorization(); !ok) return std::unexpected(ok.error());
  auto descriptor = sddl_to_security_descriptor(kMaintenanceMutexSddl);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto mutex = sync::create_mutex(kMaintenanceMutexName, *descriptor);
  if (!mutex) return std::unexpected(lock_call_failure(mutex.error()));
  // An existing mutex keeps its own descriptor: it must meet the rules too.
  auto existing = platform::security::get_security_info(mutex->fd());
  if (!existing) return std::unexpected(lock_call_failure(existing.error()));
  // ExclusiveObject refuses any right to other principals, so a mutex already made under this name
  // with a wider DACL is turned down before the wait.
  if (auto ok = verify_protected_security(*existing, SecurityProfile::ExclusiveObject); !ok) {
    return std::unexpected(ok.error());
  }
  const auto waited =
      sync::wait_for_single_object(*mutex, std::chrono::milliseconds(30'000), clock);
  // An abandoned wait also passes ownership: the earlier holder ended without releasing, and its
  // changes may be half done. The caller is not told which of the two happened.
  if (waited == sync::kWaitObject0 || waited == sync::kWaitAbandoned) {
    return MaintenanceLock(std::move(*mutex));
  }
  if (waited == sync::kWaitTimeout) {
    return std::unexpected(
        "another helper maintenance operation is still running; retry after it finishes");
  }
  return std::unexpected("could not acquire the protected maintenance lock");
}

}  // namespace torvex::input_host::persistent
