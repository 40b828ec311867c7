/*
 * Keeps the service's global shortcuts in step with the two slots in HotkeyState and routes key
 * events back to the hotkeys. register_configured_hotkeys frees slots that stand in the way of a
 * swap, then has register_hotkey replace the clip shortcut and after it the toggle shortcut. Key
 * events are matched against the slots by shortcut id, so a shortcut that neither slot holds is
 * only logged. Each slot has its own lock, and no path here holds both at once.
 */
#include "app/src/hotkeys/registration.h"

#include <optional>
#include <utility>

#include "app/src/app/managed_states.h"
#include "app/src/hotkeys/clip_queue.h"
#include "app/src/hotkeys/toggle.h"
#include "app/src/settings/settings_file.h"
#include "core/src/log/log.h"

namespace torvex::hotkeys {
namespace {

constexpr std::string_view kRegistrationTarget = "torvex_desktop_lib::hotkeys";
constexpr std::string_view kPoisoned = "hotkey state lock poisoned";

using platform::shell::shortcut::Shortcut;
using platform::shell::shortcut::ShortcutEvent;
using platform::shell::shortcut::ShortcutState;
using Slot = base::PoisonLock<std::optional<RegisteredShortcut>>;

// Null means that HotkeyState is not managed; callers treat that as no match or report an error.
Slot* slot_of(app::AppHandle& app, HotkeySlot slot) {
  auto* state = app.states().state<app::HotkeyState>();
  if (state == nullptr) return nullptr;
  return slot == HotkeySlot::Clip ? &state->clip_shortcut : &state->toggle_shortcut;
}

HotkeySlot other(HotkeySlot slot) {
  return slot == HotkeySlot::Clip ? HotkeySlot::Toggle : HotkeySlot::Clip;
}

void warn_unregister(std::string_view previous, std::string_view error, std::string_view label) {
  TORVEX_WARN(kRegistrationTarget, "failed to unregister previous hotkey",
              log::display("previous", previous), log::display("error", error),
              log::display("label", label));
}

// A swap (clip and toggle exchanging keys) would otherwise be refused: each
// new shortcut is still held by the other slot. Freeing both first lets the
// two registrations go through.
void free_swapped_slots(app::AppHandle& app, platform::shell::shortcut::Service& service,
                        std::uint32_t clip_id, std::uint32_t toggle_id) {
  // Pairs each slot with the id the other one is about to take. With clip on F8 and toggle on F9,
  // and settings that now say the reverse, clip holds toggle's new id and toggle holds clip's, so
  // both are freed.
  const std::pair<HotkeySlot, std::uint32_t> claims[] = {{HotkeySlot::Clip, toggle_id},
                                                         {HotkeySlot::Toggle, clip_id}};
  for (const auto& [slot, taken_id] : claims) {
    auto* cell = slot_of(app, slot);
    if (cell == nullptr) continue;
    auto held = cell->lock();
    // A slot that does not block the other is left alone; register_hotkey replaces its shortcut
    // later and can still restore it on failure.
    if (!held || !**held || (**held)->shortcut_id != taken_id) continue;
    // A refusal here only warns and the slot is emptied all the same, because register_hotkey
    // would otherwise turn the key down as belonging to the other slot.
    if (auto gone = service.unregister((**held)->accelerator); !gone) {
      warn_unregister((**held)->accelerator, gone.error(), input_host::slot_label(slot));
    }
    (**held).reset();
  }
}

}  // namespace

std::expected<void, std::string> register_hotkey(app::AppHandle& app, std::string_view configured,
                                                 HotkeySlot slot, std::string_view label) {
  const std::string text = input_host::hotkey_text_or_default(configured, slot);
  auto* service = app.shortcuts();
  if (service == nullptr) return std::unexpected(std::string("global shortcuts are unavailable"));
  // Parsing comes before any slot is touched, so an unreadable text leaves the current shortcut
  // working.
  auto shortcut = platform::shell::shortcut::parse(text);
  if (!shortcut) {
    return std::unexpected("could not parse " + std::string(label) + " hotkey " + text + ": " +
                           shortcut.error());
  }
  const std::uint32_t id = shortcut->id();

  auto* other_cell = slot_of(app, other(slot));
  auto* cell = slot_of(app, slot);
  if (other_cell == nullptr || cell == nullptr) return std::unexpected(std::string(kPoisoned));
  {
    // This lock ends with its block, before the slot's own lock is taken. Two threads registering
    // opposite slots while holding both would each wait for the other.
    auto held = other_cell->lock();
    if (!held) return std::unexpected(std::string(kPoisoned));
    if (**held && (**held)->shortcut_id == id) {
      return std::unexpected(std::string("clip and pause/resume hotkeys must be different"));
    }
  }

  // Held until the return, so hotkey_slot_matches waits for the outcome and does not see a slot
  // halfway through its replacement.
  auto held = cell->lock();
  if (!held) return std::unexpected(std::string(kPoisoned));
  std::optional<RegisteredShortcut>& current = **held;
  if (current && current->shortcut_id == id) {
    // The slot's record alone is not trusted: if the service no longer has the shortcut, or cannot
    // tell, the registration is done again.
    if (auto registered = service->is_registered(text); registered && *registered) return {};
  }
  // Remembers whether the old shortcut really left the service, since only then does a failure
  // below have to put it back.
  bool previous_dropped = false;
  if (current) {
    if (auto gone = service->unregister(current->accelerator); gone) {
      previous_dropped = true;
    } else {
      warn_unregister(current->accelerator, gone.error(), label);
    }
  }
  if (auto registered = service->register_shortcut(text); !registered) {
    // The slot keeps its shortcut, so the service must keep it too.
    if (previous_dropped) {
      if (auto back = service->register_shortcut(current->accelerator); !back) {
        TORVEX_WARN(kRegistrationTarget, "failed to restore previous hotkey",
                    log::display("previous", current->accelerator),
                    log::display("error", back.error()), log::display("label", label));
        // Now neither shortcut is registered, so the slot is emptied; keeping the record would
        // claim a hotkey that the service does not hold.
        current.reset();
      }
    }
    return std::unexpected("could not register " + std::string(label) + " hotkey " + text + ": " +
                           registered.error());
  }
  TORVEX_INFO(kRegistrationTarget, "registered hotkey", log::display("hotkey", text),
              log::display("label", label));
  // Written only after the service accepted the shortcut, so the slot never names one that was
  // refused.
  current = RegisteredShortcut{text, id};
  return {};
}

std::expected<void, std::string> register_configured_hotkeys(app::AppHandle& app) {
  const auto recording = settings::load().recording;
  if (auto* service = app.shortcuts()) {
    auto clip = platform::shell::shortcut::parse(
        input_host::hotkey_text_or_default(recording.hotkey_clip, HotkeySlot::Clip));
    auto toggle = platform::shell::shortcut::parse(
        input_host::hotkey_text_or_default(recording.hotkey_toggle, HotkeySlot::Toggle));
    // With an unreadable text or the same key twice, a registration below ends in an error, so
    // nothing is freed in advance for it.
    if (clip && toggle && clip->id() != toggle->id()) {
      free_swapped_slots(app, *service, clip->id(), toggle->id());
    }
  }
  if (auto done = register_hotkey(app, recording.hotkey_clip, HotkeySlot::Clip, "clip"); !done) {
    return done;
  }
  return register_hotkey(app, recording.hotkey_toggle, HotkeySlot::Toggle, "recording toggle");
}

bool hotkey_slot_matches(app::AppHandle& app, HotkeySlot slot, std::uint32_t shortcut_id) {
  auto* cell = slot_of(app, slot);
  if (cell == nullptr) return false;
  auto held = cell->lock();
  return held && **held && (**held)->shortcut_id == shortcut_id;
}

void on_global_shortcut(app::AppHandle& app, const Shortcut& shortcut, const ShortcutEvent& event) {
  handle_global_shortcut(app, shortcut, event);
}

void handle_global_shortcut(app::AppHandle& app, const Shortcut& shortcut,
                            const ShortcutEvent& event) {
  if (event.state != ShortcutState::Pressed) return;
  // The test locks the slot and releases it before returning, so the hotkey's own work runs
  // without a slot lock.
  if (hotkey_slot_matches(app, HotkeySlot::Toggle, shortcut.id())) {
    on_toggle_hotkey(app);
    return;
  }
  if (hotkey_slot_matches(app, HotkeySlot::Clip, shortcut.id())) {
    on_clip_hotkey(app);
    return;
  }
  TORVEX_DEBUG(kRegistrationTarget, "ignored untracked global shortcut",
               log::display("shortcut", shortcut.id()));
}

}  // namespace torvex::hotkeys
