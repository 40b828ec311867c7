/*
 * Implements the reply channel on a slot that its copies share. An atomic flag lets one answer
 * through to the sink, and the slot's destructor sends the fallback rejection if that flag was
 * never set.
 */
#include "app/src/dispatch/request.h"

namespace torvex::dispatch {

Reply::Reply(Sink sink) : slot_(std::make_shared<Slot>()) { slot_->sink = std::move(sink); }

bool Reply::resolve(std::string json_text) const { return deliver({true, std::move(json_text)}); }

bool Reply::reject(std::string message) const { return deliver({false, std::move(message)}); }

bool Reply::answered() const { return slot_->used.load(); }

void Reply::reject_when_dropped(std::string text) const { slot_->dropped_text = std::move(text); }

Reply::Slot::~Slot() {
  if (!used.load() && !dropped_text.empty() && sink) sink({false, std::move(dropped_text)});
}

bool Reply::deliver(Outcome outcome) const {
  // The exchange decides the one winner when a body and its task race.
  if (slot_->used.exchange(true)) return false;
  // An empty sink still uses up the slot, and the call reports true.
  if (slot_->sink) slot_->sink(std::move(outcome));
  return true;
}

}  // namespace torvex::dispatch
