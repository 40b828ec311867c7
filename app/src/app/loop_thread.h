#pragma once
// The background loops that run for the whole program (the auto game
// recorder, the Discord presence): an unnamed thread whose waits the exit
// event cuts short, so it is joined before static teardown.

#include <expected>
#include <functional>
#include <string>

#include "app/src/app/app_handle.h"
#include "platform/clock/interruptible.h"

namespace torvex::app {

/// Starts `body` with its wake on a new thread; `body` returns once a wait
/// on the wake answers false. Fails with "failed to spawn thread".
std::expected<void, std::string> spawn_loop_thread(
    AppHandle& app, std::function<void(AppHandle&, platform::clock::Interruptible&)> body);

}  // namespace torvex::app
