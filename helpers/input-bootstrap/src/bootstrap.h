#pragma once
// The bootstrap program: "--install", "--check-uninstall" and "--enable"
// for the requesting desktop. It contributes the command line, the order of
// the steps, the maintenance lock and the pause and restore of existing
// authorisations around an update; the work is the persistent module's.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/src/input_host/windows/persistent/install.h"
#include "platform/clock/clock.h"

namespace torvex::input_host {

inline constexpr std::string_view kBootstrapProgramName = "torvex-input-bootstrap";
inline constexpr std::string_view kBootstrapUsage =
    "expected --install, --check-uninstall, or --enable --owner-pid <pid> --owner-start "
    "<FILETIME>";

/// The install-or-update step of "--install" and "--enable".
std::expected<void, std::string> update_helper_with_authorizations_paused(
    const persistent::HelperImages& images, platform::clock::Clock& clock);
/// "--check-uninstall": read-only, no elevation needed.
std::expected<void, std::string> check_uninstall_allowed();
/// The requester check of "--enable", before the lock is taken.
std::expected<void, std::string> check_enable_requester(std::uint32_t owner_pid,
                                                        std::uint64_t owner_start);

/// Runs the command of `arguments` (after the program name).
std::expected<void, std::string> run_bootstrap(std::span<const std::string> arguments,
                                               const persistent::HelperImages& images,
                                               platform::clock::Clock& clock);

/// The whole program; returns the exit code.
int bootstrap_main(const persistent::HelperImages& images);

}  // namespace torvex::input_host
