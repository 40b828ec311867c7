#include "core/src/input_host/frames.h"

#include <algorithm>

namespace torvex::input_host {

namespace {

constexpr std::uint8_t kCollectorMagic[] = {'T', 'V', 'I', 'H'};

}  // namespace

std::uint8_t modifier_bits(const ElevatedHotkey& hotkey) {
  return static_cast<std::uint8_t>((hotkey.ctrl ? 1 : 0) | (hotkey.shift ? 2 : 0) |
                                   (hotkey.alt ? 4 : 0) | (hotkey.win ? 8 : 0));
}

InputSessionConfig encode_session_config(const ElevatedHotkey& clip, const ElevatedHotkey& toggle) {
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

std::expected<CollectorFrameKind, std::string> decode_collector_frame(
    std::span<const std::uint8_t, kCollectorFrameSize> frame) {
  const bool framed =
      std::equal(std::begin(kCollectorMagic), std::end(kCollectorMagic), frame.begin()) &&
      frame[4] == kFrameVersion;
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
  if (!std::equal(frame.begin(), frame.end(), kReadinessFrame.begin())) {
    return std::unexpected(std::string("collector sent an invalid readiness frame"));
  }
  return {};
}

}  // namespace torvex::input_host
