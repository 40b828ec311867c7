#pragma once
// The tray's 16 PNG images (four variants in four sizes), drawn at build time
// by icon_tool and compiled in.

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvex::tray {

enum class IconVariant : std::uint8_t { IdleLight, IdleDark, RecordingLight, RecordingDark };

/// The PNG bytes of `variant` at `size` pixels (16, 20, 24 or 32); empty for
/// any other size.
std::span<const std::uint8_t> icon_png(IconVariant variant, std::uint32_t size);

}  // namespace torvex::tray
