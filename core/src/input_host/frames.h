#pragma once
// The two fixed-size frames of the session pipe: the hotkeys the desktop
// sends the elevated collector (9 bytes) and the collector's readiness and
// key-press frames (6 bytes). Raw bytes, no length prefix. Pure; any thread.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/src/input_host/elevated_hotkey.h"

namespace torvex::input_host {

inline constexpr std::size_t kSessionConfigSize = 9;
inline constexpr std::size_t kCollectorFrameSize = 6;
inline constexpr std::uint8_t kFrameVersion = 2;

using InputSessionConfig = std::array<std::uint8_t, kSessionConfigSize>;
using CollectorFrameBytes = std::array<std::uint8_t, kCollectorFrameSize>;

enum class CollectorFrameKind : std::uint8_t { Ready = 0, ClipHotkey = 1, ToggleHotkey = 2 };

/// "TVIH", 2, 0.
inline constexpr CollectorFrameBytes kReadinessFrame = {'T', 'V', 'I', 'H', kFrameVersion, 0};

/// Ctrl 1, Shift 2, Alt 4, Win 8.
std::uint8_t modifier_bits(const ElevatedHotkey& hotkey);

/// "TVIC", 2, clip key, clip modifiers, toggle key, toggle modifiers.
InputSessionConfig encode_session_config(const ElevatedHotkey& clip, const ElevatedHotkey& toggle);

/// The validated pair of hotkey texts, encoded; the check's text otherwise.
std::expected<InputSessionConfig, std::string> session_config_from_texts(std::string_view clip,
                                                                         std::string_view toggle);

/// The collector's reading of a configuration: both hotkeys, or none when
/// any byte is out of range.
std::optional<std::pair<ElevatedHotkey, ElevatedHotkey>> decode_session_config(
    std::span<const std::uint8_t, kSessionConfigSize> frame);

/// "TVIH", 2, kind.
CollectorFrameBytes encode_collector_frame(CollectorFrameKind kind);

/// A press frame of the session loop. A readiness frame here is an error:
/// it belongs to the first exchange only.
std::expected<CollectorFrameKind, std::string> decode_collector_frame(
    std::span<const std::uint8_t, kCollectorFrameSize> frame);

/// The first exchange's answer: ok only for the exact readiness frame.
std::expected<void, std::string> check_readiness_frame(
    std::span<const std::uint8_t, kCollectorFrameSize> frame);

}  // namespace torvex::input_host
