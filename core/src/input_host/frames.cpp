/*
 * Writes and reads the fixed-size byte frames exchanged over the session pipe. One direction
 * carries two hotkeys as key and modifier bytes, the other a single kind byte. Each frame opens
 * with a four-byte tag and a version, and the decoders refuse a frame unless both match. Encoder
 * and decoder must change together, since positions and bit values are written out separately in
 * each.
 */
#include "core/src/input_host/frames.h"

#include <algorithm>

namespace torvex::input_host {

namespace {

// The two tags differ only in their last byte, which is enough to keep one kind of frame from
// being read as the other.
constexpr std::uint8_t kCollectorMagic[] = {'T', 'V', 'I', 'H'};
constexpr std::uint8_t kConfigMagic[] = {'T', 'V', 'I', 'C'};

std::optional<ElevatedHotkey> decode_hotkey(std::uint8_t code, std::uint8_t modifiers) {
  // These are the codes for digits, letters and F1-F24. Four modifier flags give values 0 to 15,
  // so 16 or more means an unknown bit is set.
  const bool watchable = (code >= 0x30 && code <= 0x39) || (code >= 0x41 && code <= 0x5A) ||
                         (code >= 0x70 && code <= 0x87);
  if (!watchable || modifiers >= 16) return std::nullopt;
  return ElevatedHotkey{code, (modifiers & 1) != 0, (modifiers & 2) != 0, (modifiers & 4) != 0,
                        (modifiers & 8) != 0};
}

}  // namespace

std::uint8_t modifier_bits(const ElevatedHotkey& hotkey) {
  // decode_hotkey reads these bits back. Ctrl with Shift gives 1 | 2 = 3, and Ctrl with Win gives
  // 1 | 8 = 9.
  return static_cast<std::uint8_t>((hotkey.ctrl ? 1 : 0) | (hotkey.shift ? 2 : 0) |
                                   (hotkey.alt ? 4 : 0) | (hotkey.win ? 8 : 0));
}

InputSessionConfig encode_session_config(const ElevatedHotkey& clip, const ElevatedHotkey& toggle) {
  // Parsed key codes reach at most 0x87, so cutting them to one byte loses nothing.
  return {'T',
          'V',
          'I',
          'C',
          kFrameVersion,
          static_cast<std::uint8_t>(clip.vk & 0xFF),
          modifier_bits(clip),
          static_cast<std::uint8_t>(toggle.vk & 0xFF),
          modifier_bits(toggle)};
}

std::expected<InputSessionConfig, std::string> session_config_from_texts(std::string_view clip,
                                                                         std::string_view toggle) {
  auto hotkeys = validate_elevated_hotkeys(clip, toggle);
  if (!hotkeys) return std::unexpected(std::move(hotkeys.error()));
  return encode_session_config(hotkeys->first, hotkeys->second);
}

std::optional<std::pair<ElevatedHotkey, ElevatedHotkey>> decode_session_config(
    std::span<const std::uint8_t, kSessionConfigSize> frame) {
  // The span's fixed extent guarantees nine bytes, so the indexes below need no length check.
  if (!std::equal(std::begin(kConfigMagic), std::end(kConfigMagic), frame.begin()) ||
      frame[4] != kFrameVersion) {
    return std::nullopt;
  }
  auto first = decode_hotkey(frame[5], frame[6]);
  auto second = decode_hotkey(frame[7], frame[8]);
  // One bad hotkey rejects the whole frame; a half-usable pair is never returned.
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

CollectorFrameBytes encode_collector_frame(CollectorFrameKind kind) {
  return {'T', 'V', 'I', 'H', kFrameVersion, static_cast<std::uint8_t>(kind)};
}

std::expected<CollectorFrameKind, std::string> decode_collector_frame(
    std::span<const std::uint8_t, kCollectorFrameSize> frame) {
  const bool framed =
      std::equal(std::begin(kCollectorMagic), std::end(kCollectorMagic), frame.begin()) &&
      frame[4] == kFrameVersion;
  // The kind byte is compared with the named values before it becomes an enum, so 0 (Ready) and
  // anything above 2 fall through to the error.
  if (framed && frame[5] == static_cast<std::uint8_t>(CollectorFrameKind::ClipHotkey)) {
    return CollectorFrameKind::ClipHotkey;
  }
  if (framed && frame[5] == static_cast<std::uint8_t>(CollectorFrameKind::ToggleHotkey)) {
    return CollectorFrameKind::ToggleHotkey;
  }
  return std::unexpected(std::string("input collector sent an invalid event"));
}

std::expected<void, std::string> check_readiness_frame(
    std::span<const std::uint8_t, kCollectorFrameSize> frame) {
  // Comparing the whole frame covers tag, version and kind at once. Both sides are six bytes, so
  // the read stays inside kReadinessFrame.
  if (!std::equal(frame.begin(), frame.end(), kReadinessFrame.begin())) {
    return std::unexpected(std::string("collector sent an invalid readiness frame"));
  }
  return {};
}

}  // namespace torvex::input_host
