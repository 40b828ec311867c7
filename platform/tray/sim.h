#pragma once
// Test controls of the tray stand-in.

#include <optional>
#include <string>

namespace torvex::platform::sim::tray {

void set_light_theme(std::optional<bool> light);  // none: from the environment
void set_scale(std::optional<double> scale);      // none: from the environment
void fail_create(std::optional<std::string> text);
/// Removes the tray and every control.
void reset();

}  // namespace torvex::platform::sim::tray
