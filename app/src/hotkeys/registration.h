#pragma once
// The clip and recording-toggle hotkeys as global shortcuts: registered from
// the settings (at setup and after every settings save), recorded in the two
// shortcut slots of HotkeyState, and turned into presses when the shell
// reports a key-down. Registration runs on its caller's thread; key events
// arrive on the main thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/src/app/app_handle.h"
#include "core/src/input_host/hotkey_text.h"
#include "platform/shell/shortcut/shortcut.h"

namespace torvex::hotkeys {

using input_host::HotkeySlot;

/// Registers the slot's text (its default when blank) unless the slot holds
/// it already. Errors: "could not parse <label> hotkey <text>: ...", "clip
/// and pause/resume hotkeys must be different", "could not register <label>
/// hotkey <text>: ...", "hotkey state lock poisoned". A refused
/// registration keeps the previous shortcut registered.
std::expected<void, std::string> register_hotkey(app::AppHandle& app, std::string_view configured,
                                                 HotkeySlot slot, std::string_view label);

/// The clip hotkey of the settings, then (when that worked) the toggle
/// hotkey; the first error.
std::expected<void, std::string> register_configured_hotkeys(app::AppHandle& app);

/// The slot holds a shortcut with this identifier (false when poisoned).
bool hotkey_slot_matches(app::AppHandle& app, HotkeySlot slot, std::uint32_t shortcut_id);

/// The global-shortcut service's handler: forwards to handle_global_shortcut.
void on_global_shortcut(app::AppHandle& app, const platform::shell::shortcut::Shortcut& shortcut,
                        const platform::shell::shortcut::ShortcutEvent& event);

/// A key-down of the toggle or clip shortcut presses that hotkey; releases
/// and other shortcuts do nothing.
void handle_global_shortcut(app::AppHandle& app,
                            const platform::shell::shortcut::Shortcut& shortcut,
                            const platform::shell::shortcut::ShortcutEvent& event);

}  // namespace torvex::hotkeys
