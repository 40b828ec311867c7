/*
 * Looks up a command by name, runs its body and turns the Outcome into the request's reply.
 * dispatch_command() runs sync commands before it returns and hands async ones to the spawn
 * function; both go through run(), which also turns exceptions into error outcomes. The table must
 * be filled before dispatching starts, since tasks keep pointers into it.
 */
#include "app/src/dispatch/dispatcher.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "core/src/log/log.h"

namespace torvex::dispatch {
namespace {

constexpr std::string_view kTarget = "torvex_desktop_lib::dispatch";

// Runs one descriptor and answers its request. Logs name, mode, duration and
// outcome only: argument values and bodies may hold private data.
void run(const Descriptor& d, const Context& context, const Request& request) {
  auto started = std::chrono::steady_clock::now();
  Outcome outcome;
  try {
    outcome = d.invoke(context, request);
  } catch (const std::exception& e) {
    // The exception's text becomes the rejection, so the caller sees it word for word.
    outcome = {false, e.what()};
  } catch (...) {
    outcome = {false, fmt::format("command {} failed", d.name)};
  }
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
  TORVEX_DEBUG(kTarget, "command finished", log::display("command", d.name),
               log::display("mode", mode_text(d.mode)), log::display("duration_us", micros),
               log::display("outcome", outcome.deferred ? "deferred"
                                       : outcome.ok     ? "ok"
                                                        : "error"));
  // The body kept a copy of the reply and answers later; replying here would answer twice.
  if (outcome.deferred) return;
  if (outcome.ok) {
    request.reply.resolve(std::move(outcome.body));
  } else {
    request.reply.reject(std::move(outcome.body));
  }
}

}  // namespace

std::string_view mode_text(Mode mode) { return mode == Mode::Sync ? "sync" : "async"; }

bool CommandTable::add(Descriptor descriptor) {
  auto n = descriptor.name.size();
  if (n < kMinName || n > kMaxName || find(descriptor.name)) return false;
  // Growing this list can move its descriptors, which breaks pointers that find() returned
  // earlier.
  by_length_[n].push_back(std::move(descriptor));
  return true;
}

const Descriptor* CommandTable::find(std::string_view name) const {
  auto n = name.size();
  if (n < kMinName || n > kMaxName) return nullptr;
  for (const auto& d : by_length_[n]) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(const CommandTable& table, const Context& context, const Spawn& spawn,
                      Request request) {
  const Descriptor* d = table.find(request.name);
  if (!d) return false;
  // Set before the body runs, so a request whose task or deferred reply is dropped still gets a
  // rejection.
  request.reply.reject_when_dropped(fmt::format("command {} did not answer", d->name));
  if (d->mode == Mode::Sync) {
    run(*d, context, request);
    return true;
  }
  // The table outlives every task (it is built once for the process).
  auto owned = std::make_shared<Request>(std::move(request));
  spawn([d, context, owned] { run(*d, context, *owned); });
  return true;
}

}  // namespace torvex::dispatch
